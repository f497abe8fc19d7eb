#pragma once
// Starting the program again after an update.

#include <string>
#include <vector>

#include "updates/result.hh"

namespace zentra::updates {

// The command that starts the updated program: the AppImage file when `appimage` is
// set (so the new version starts), otherwise this process's own executable, followed by
// the arguments this process was given (without its argv[0]).
std::vector<std::string> restart_command(const std::vector<std::string>& argv, const char* appimage);

// This process's executable. After a package upgrade the kernel reports the replaced
// file as "<path> (deleted)"; the path is what should be started.
std::string current_executable();

// Starts `command` without waiting for it and without a shell.
Status spawn_detached(const std::vector<std::string>& command);

}  // namespace zentra::updates
