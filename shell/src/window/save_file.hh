#pragma once
// Saving what the page made (an export) to a file the person chooses: the
// desktop's save dialog picks the path, never the page, and the bytes land
// there whole or not at all, readable by the person only.

#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace zentra::window {

// A file name offered in the dialog: the page's suggestion when it is a plain
// name (no folder, no control characters, not "." or "..", at most 255
// bytes), else `fallback`.
std::string offered_file_name(const std::string& suggested, const std::string& fallback);

// Writes `bytes` to `path` through a temporary file in the same folder that
// is renamed over it, mode 0600; a reader sees the old file or the new one,
// never half of it. Nothing on success, else "Couldn't save PATH: cause".
std::optional<std::string> write_private_file(const std::string& path, const std::string& bytes);

struct SaveDialog {
  std::string title;
  std::string file_name;  // already checked with offered_file_name
  std::string accept_label = "Save";
};

// Shows the desktop's save dialog over `parent` (GTK thread only); `done`
// gets the chosen path, or nothing when the person cancelled.
void choose_save_path(GtkWindow* parent, SaveDialog dialog, std::function<void(std::optional<std::string> path)> done);

}  // namespace zentra::window
