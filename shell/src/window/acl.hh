#pragma once
// Which window may call which shell command. One capability is enabled: the
// window labelled "main" may call the app's commands and use the bridge's
// core features (events, the version). Every other window is granted nothing.

#include <optional>
#include <string>
#include <string_view>

namespace zentra::acl {

// Core features of the bridge itself, checked like commands.
inline constexpr std::string_view core_listen = "core:event|listen";
inline constexpr std::string_view core_version = "core:app|version";

// True when `command` is something the shell knows: one of the app's
// commands, a core feature, or a command of one of its own services
// (dialogs, opener, updater) that no window is granted.
bool is_known(std::string_view command);

// Nothing when the window may call the command; otherwise the refusal text
// ("Command NAME not allowed by ACL").
std::optional<std::string> check(std::string_view window_label, std::string_view command);

}  // namespace zentra::acl
