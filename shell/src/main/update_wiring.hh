#pragma once
// Connects the update flow to the window shell: its dialogs, its restart.

#include "window/app.hh"

namespace zentra {

// The setup hook's part: starts the background checks when running from an
// AppImage; otherwise the flow stays inert.
void start_updates(window::App& app);

// The body of the "check_for_updates" command; returns once the check ran.
void check_for_updates(window::App& app);

}  // namespace zentra
