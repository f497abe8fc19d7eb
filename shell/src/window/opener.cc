#include "window/opener.hh"

#include <glib.h>

#include <vector>

#include "window/glib_glue.hh"

namespace zentra::window {

std::optional<std::string> open_with_desktop(const std::string& address) {
  const std::vector<std::vector<std::string>> openers{
      {"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}};
  std::string failure = "No program to open web addresses was found.";
  for (auto& opener : openers) {
    std::vector<char*> argv;
    for (auto& part : opener) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(const_cast<char*>(address.c_str()));
    argv.push_back(nullptr);
    GError* raw = nullptr;
    // Without DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate child, so it is detached and never becomes our zombie.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
    if (g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &raw)) return std::nullopt;
    glib::ErrorPtr error(raw);
    failure = std::string("Couldn't open the address: ") + error->message;
  }
  return failure;
}

}  // namespace zentra::window
