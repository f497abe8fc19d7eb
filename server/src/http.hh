#pragma once
#include "app.hh"

namespace zps {
// Starts serving on opts.listen; prints the address it listens on. Runs until SIGINT or SIGTERM.
int serve(App& app);
}  // namespace zps
