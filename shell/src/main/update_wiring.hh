#pragma once
// Connects the update flow to the window shell: its dialogs, its restart.

#include <string>
#include <vector>

#include "window/app.hh"

namespace zentra {

// Once, before the loop runs: the program's own arguments, for a restart.
void prepare_updates(window::App& app, std::vector<std::string> arguments);

// The setup hook's part: starts the background checks when running from an
// AppImage; otherwise the flow stays inert.
void start_updates(window::App& app);

// The body of the "check_for_updates" command; returns once the check ran.
void check_for_updates(window::App& app);

// After the loop ended: the command to start the updated program, when an
// installed update asked for a restart.
std::vector<std::string> pending_restart();

}  // namespace zentra
