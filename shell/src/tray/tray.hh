#pragma once
// The main window's presence: bringing it forward, and the window-event hook.

#include <string>

#include "window/app.hh"

namespace zentra::tray {

// Un-minimises, shows and focuses the window labelled "main", if it exists.
// Callable from any thread.
void show(window::App& app);

// Sees every window's events; nothing is intercepted on this platform, so
// closing a window closes it.
void on_window_event(window::Window& window, const std::string& event);

}  // namespace zentra::tray
