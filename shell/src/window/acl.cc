#include "window/acl.hh"

#include <algorithm>
#include <array>

namespace zentra::acl {
namespace {

struct Permission {
  std::string_view name;
  std::string_view command;
};

// Each app command has an allow and a deny permission; the default capability
// uses only the allow ones.
constexpr std::array<Permission, 12> app_allow{{
    {"allow-autostart-get", "autostart_get"},
    {"allow-autostart-set", "autostart_set"},
    {"allow-check-for-updates", "check_for_updates"},
    {"allow-clipboard-clear", "clipboard_clear"},
    {"allow-clipboard-copy", "clipboard_copy"},
    {"allow-hello-available", "hello_available"},
    {"allow-hello-forget", "hello_forget"},
    {"allow-hello-sign", "hello_sign"},
    {"allow-link-start", "link_start"},
    {"allow-open-external", "open_external"},
    {"allow-restart-page", "restart_page"},
    {"allow-save-file", "save_file"},
}};

// The core sets the bridge needs: events and application information.
constexpr std::array<std::string_view, 2> core_granted{core_listen, core_version};

// Commands of the shell's own services. They exist, and are never granted to
// a page: the page reaches dialogs, the opener and the updater only through
// the app commands above.
constexpr std::array<std::string_view, 5> service_commands{
    "dialog|message", "dialog|ask", "opener|open_url", "updater|check", "updater|download_and_install",
};

struct Capability {
  std::string_view name;
  std::string_view window_pattern;  // exact label match: "main" only
};
constexpr Capability default_capability{"default", "main"};

}  // namespace

bool is_known(std::string_view command) {
  auto app = std::any_of(app_allow.begin(), app_allow.end(), [&](auto& p) { return p.command == command; });
  auto core = std::find(core_granted.begin(), core_granted.end(), command) != core_granted.end();
  auto service = std::find(service_commands.begin(), service_commands.end(), command) != service_commands.end();
  return app || core || service;
}

std::optional<std::string> check(std::string_view window_label, std::string_view command) {
  if (window_label == default_capability.window_pattern) {
    for (auto& p : app_allow)
      if (p.command == command) return std::nullopt;
    if (std::find(core_granted.begin(), core_granted.end(), command) != core_granted.end()) return std::nullopt;
  }
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace zentra::acl
