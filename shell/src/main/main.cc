// Zentra Pass: start-up, the main window, and the end of the process.

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "build_config.hh"
#include "main/autostart.hh"
#include "main/commands.hh"
#include "main/links.hh"
#include "main/update_wiring.hh"
#include "tray/tray.hh"
#include "updates/restart.hh"
#include "window/app.hh"
#include "window/clipboard.hh"
#include "window/session_watch.hh"
#include "window/single_instance.hh"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "error while running Zentra Pass: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zentra;
  std::vector<std::string> arguments(argv, argv + argc);
  auto has = [](const std::vector<std::string>& list, const char* flag) {
    return std::find(list.begin(), list.end(), flag) != list.end();
  };
  bool automation = has(arguments, "--automation");
  window::prepare_drawing(automation);
  window::start_sandbox_probe();
  // Started at log-in: hold the single-instance name, show no window yet.
  bool background = has(arguments, autostart::background_flag);

  // The window's class is the program's name; the launcher entry says so in its
  // StartupWMClass, so docks group the window with it.
  g_set_prgname(config::package_name);
  g_set_application_name(config::product_name);
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  gdk_set_program_class(config::package_name);  // after init, which sets "Zentra-pass"

  window::App* running = nullptr;
  std::function<void()> open_main;
  bool main_opened = false;
  window::SingleInstance guard(config::identifier, [&](std::vector<std::string> launch, auto) {
    if (has(launch, autostart::background_flag)) return;  // a second log-in start changes nothing
    glib::invoke_on_main([&] {
      if (!running) return;
      // The first launch after a start in the background opens the window.
      if (!main_opened) return open_main();
      tray::show(*running);
    });
  });
  // A WebDriver run never hands itself to a copy that is already running.
  switch (guard.acquire(arguments, !automation)) {
    case window::SingleInstance::Outcome::handed_over:
      return 0;
    case window::SingleInstance::Outcome::no_bus:
      if (!automation)
        std::fprintf(stderr, "zentra-pass: no session bus; running without the single-instance guard\n");
      break;
    case window::SingleInstance::Outcome::owner:
      break;
  }

  Links links;
  window::App app({automation});
  running = &app;
  window::SecretClipboard clipboard;
  Shell shell{app, links, clipboard};
  app.set_window_event_hook([&clipboard](window::Window& window, const std::string& event) {
    // The page and its keys are gone with the main window: so is what it copied.
    if (window.label() == "main" && event == "destroyed") clipboard.clear();
    tray::on_window_event(window, event);
  });
  app.set_command_handler([&shell](window::Invocation& call) { return handle_command(shell, call); });
  app.set_external_link_handler([](const std::string& uri) { open_external(uri); });
  prepare_updates(app, arguments);

  // The computer locking or going to sleep locks the vault (when the person
  // wants that: the page holds the setting) and takes back what it copied.
  window::SessionWatch session_watch([&app](const std::string& reason) { app.emit("main", "computer-locked", reason); });

  autostart::apply_default(app.data_dir());

  int status = 0;
  open_main = [&] {
    if (main_opened) return;  // once: a launch may race the start itself
    main_opened = true;
    window::WindowOptions main_window;
    main_window.label = "main";
    main_window.title = config::product_name;
    main_window.url = config::main_document;
    main_window.width = 1120;
    main_window.height = 740;
    main_window.min_width = 820;
    main_window.min_height = 520;
    main_window.app_page = true;
    if (auto failure = app.open_window(std::move(main_window))) {
      status = fail(*failure);
      app.quit();
    }
  };
  app.run([&] {
    session_watch.start();
    if (!background || automation) open_main();
    if (status == 0) start_updates(app);
  });
  running = nullptr;
  clipboard.clear();
  if (auto command = pending_restart(); !command.empty()) {
    // Let go of the single-instance name first, or the new copy would hand
    // itself over to this one as it ends.
    guard.release();
    if (!updates::spawn_detached(command).ok())
      std::fprintf(stderr, "[updates] restart failed: could not start %s\n", command.front().c_str());
  }
  return status;
}
