#include "main/autostart.hh"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "build_config.hh"
#include "window/glib_glue.hh"

namespace zentra::autostart {
namespace {

constexpr const char* desktop_group = "Desktop Entry";
constexpr const char* chosen_marker = "autostart-chosen";

// One argument of an Exec key: quoted when it holds a character that launchers
// treat as shell syntax, with `"`, `` ` ``, `$` and `\` escaped inside the
// quotes; `%` doubled, since field codes start with it.
std::string exec_argument(const std::string& argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
  std::string out;
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

// A desktop entry value: backslashes and line breaks escaped.
std::string entry_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string marker_path(const std::string& data_dir) {
  return glib::take_string(g_build_filename(data_dir.c_str(), chosen_marker, nullptr));
}

}  // namespace

std::string entry_path() {
  return glib::take_string(g_build_filename(g_get_user_config_dir(), "autostart", "zentra-pass.desktop", nullptr));
}

std::string entry_text(const std::string& executable) {
  std::string exec = exec_argument(executable) + " " + background_flag;
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Name=" + config::product_name + "\n"
         "Comment=Start Zentra Pass in the background when you log in\n"
         "Icon=zentra.pass.desktop\n"  // the icon the packages install under the application id
         "Exec=" + entry_value(exec) + "\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string own_executable() {
  // An AppImage runs from a temporary ".mount_" folder that is gone after it
  // ends; the file to start again is APPIMAGE, trusted only when we really
  // run from inside such a mount (another AppImage sets it for its children).
  std::string self = glib::take_string(g_file_read_link("/proc/self/exe", nullptr));
  const char* appimage = g_getenv("APPIMAGE");
  if (appimage && *appimage && g_path_is_absolute(appimage) && self.find("/.mount_") != std::string::npos &&
      g_file_test(appimage, G_FILE_TEST_IS_REGULAR))
    return appimage;
  return self;
}

bool enabled() {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry_path().c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  if (g_key_file_get_boolean(file, desktop_group, "Hidden", nullptr)) return false;
  g_autoptr(GError) error = nullptr;
  bool gnome_on = g_key_file_get_boolean(file, desktop_group, "X-GNOME-Autostart-enabled", &error);
  return error || gnome_on;  // absent counts as on
}

std::optional<std::string> set_enabled(bool on) {
  auto path = entry_path();
  if (!on) {
    if (g_remove(path.c_str()) != 0 && errno != ENOENT)
      return "Couldn't remove " + path + ": " + g_strerror(errno);
    return std::nullopt;
  }
  auto executable = own_executable();
  if (executable.empty()) return std::string("Couldn't find the Zentra Pass program to start at log-in.");
  glib::CharPtr dir(g_path_get_dirname(path.c_str()));
  if (g_mkdir_with_parents(dir.get(), 0700) != 0) return "Couldn't create " + std::string(dir.get()) + ": " + g_strerror(errno);
  auto text = entry_text(executable);
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents_full(path.c_str(), text.c_str(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error))
    return "Couldn't write " + path + ": " + error->message;
  return std::nullopt;
}

void apply_default(const std::string& data_dir) {
  auto marker = marker_path(data_dir);
  if (!g_file_test(marker.c_str(), G_FILE_TEST_EXISTS)) {
    // The first run: on by default. The marker records that the choice was
    // made, so removing the entry later (here or in the desktop's own
    // start-up settings) is never undone.
    if (!set_enabled(true)) g_file_set_contents(marker.c_str(), "", 0, nullptr);
    return;
  }
  if (!enabled()) return;
  g_autofree char* current = nullptr;
  g_file_get_contents(entry_path().c_str(), &current, nullptr, nullptr);
  auto executable = own_executable();
  if (!executable.empty() && (!current || entry_text(executable) != current)) set_enabled(true);
}

}  // namespace zentra::autostart
