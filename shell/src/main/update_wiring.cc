#include "main/update_wiring.hh"

#include <glib.h>

namespace zentra {
namespace {

bool from_appimage() { return g_getenv("APPIMAGE") != nullptr; }

}  // namespace

void start_updates(window::App&) {
  if (!from_appimage()) return;
}

void check_for_updates(window::App&) {
  if (!from_appimage()) return;
}

}  // namespace zentra
