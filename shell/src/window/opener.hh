#pragma once
// Hands addresses to the desktop's default handler, without a shell and
// without waiting for it.

#include <optional>
#include <string>

namespace zentra::window {

// Starts the first opener that can be started ("xdg-open", then "gio open",
// "gnome-open", "kde-open"), detached from this process. Nothing on success;
// otherwise the last opener's failure text.
std::optional<std::string> open_with_desktop(const std::string& address);

}  // namespace zentra::window
