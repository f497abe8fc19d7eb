#pragma once
// Unlocking with the computer's own user verification. Linux has no platform
// authenticator this program can use, so it is reported as unavailable.

#include <cstdint>
#include <string>
#include <vector>

namespace zentra::hello {

struct Signature {
  bool ok = false;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

bool available();
Signature sign(bool create);
void forget();

}  // namespace zentra::hello
