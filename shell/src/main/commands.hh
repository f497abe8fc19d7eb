#pragma once
// The page's commands and the dispatcher that hands calls to them.

#include <optional>
#include <string>

#include "main/links.hh"
#include "window/clipboard.hh"
#include "window/app.hh"

namespace zentra {

namespace updates {
struct Updates;
}

struct Shell {
  window::App& app;
  Links& links;
  window::SecretClipboard& clipboard;
};

// The one handler of page commands; false for a name that is none of ours.
bool handle_command(Shell& shell, window::Invocation& call);

// The "open_external" command: nothing once the address was handed to the
// desktop, else the failure text.
std::optional<std::string> open_external(const std::string& address);

}  // namespace zentra
