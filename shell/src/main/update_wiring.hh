#pragma once
// Connects the update flow to the window shell: its dialogs, its restart.

#include <functional>
#include <string>
#include <vector>

#include "updates/settings.hh"
#include "updates/ui.hh"
#include "window/app.hh"

namespace zentra {

// Once, before the loop runs: the program's own arguments, for a restart.
void prepare_updates(window::App& app, std::vector<std::string> arguments);

// The setup hook's part: starts the background checks when running from an
// AppImage; otherwise the flow stays inert.
void start_updates(window::App& app);

// The body of the "check_for_updates" command; returns once the check ran.
void check_for_updates(window::App& app);

// The update host the program uses (the shell's message dialogs; a restart ends `app`'s
// loop and records the command to start), over the given settings. prepare_updates()
// makes one over the build's settings; tests make their own to drive the flow through
// the real dialogs. `take_restart` gives the recorded command once.
struct ShellUpdates {
  updates::App host;
  std::function<std::vector<std::string>()> take_restart;
};
ShellUpdates make_shell_updates(window::App& app, std::vector<std::string> arguments, updates::Settings settings);

// After the loop ended: the command to start the updated program, when an
// installed update asked for a restart.
std::vector<std::string> pending_restart();

}  // namespace zentra
