#pragma once
// "Start Zentra Pass when you log in": an XDG autostart entry in the person's
// configuration folder that starts the program in the background, with no
// window until the person opens it.

#include <optional>
#include <string>

namespace zentra::autostart {

// The command-line flag of a start at log-in: run, hold the single-instance
// name, show no window. The next launch opens the main window.
inline constexpr const char* background_flag = "--background";

// $XDG_CONFIG_HOME/autostart/zentra-pass.desktop
std::string entry_path();

// The entry's text, starting `executable` with the background flag.
std::string entry_text(const std::string& executable);

// The executable a log-in should start: the AppImage file when we run from
// one, else our own program file. Empty when neither can be found.
std::string own_executable();

// Whether the entry is there and not switched off (Hidden=true, or GNOME's
// X-GNOME-Autostart-enabled=false, which a desktop's own tools may set).
bool enabled();

// Writes or removes the entry; nothing on success, else the failure text.
std::optional<std::string> set_enabled(bool on);

// At start: the first run of this person's data turns it on (it is on by
// default); later runs keep the person's choice, and refresh an entry that
// is on so it names the executable that runs now (an AppImage moved, a
// rebuilt tree). `data_dir` holds the marker of the first run.
void apply_default(const std::string& data_dir);

}  // namespace zentra::autostart
