#include "hello/hello.hh"

namespace zentra::hello {

bool available() { return false; }

Signature sign(bool) { return Signature{false, {}, "Windows Hello is only on Windows."}; }

void forget() {}

}  // namespace zentra::hello
