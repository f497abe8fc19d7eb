// Zentra Pass: start-up, the main window, and the end of the process.

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "build_config.hh"
#include "main/commands.hh"
#include "main/links.hh"
#include "main/update_wiring.hh"
#include "tray/tray.hh"
#include "updates/restart.hh"
#include "window/app.hh"
#include "window/single_instance.hh"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "error while running Zentra Pass: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zentra;
  window::start_sandbox_probe();
  std::vector<std::string> arguments(argv, argv + argc);
  bool automation = false;
  for (auto& argument : arguments) automation = automation || argument == "--automation";

  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");

  window::App* running = nullptr;
  window::SingleInstance guard(config::identifier, [&running](auto, auto) {
    if (running) tray::show(*running);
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
  Shell shell{app, links};
  app.set_window_event_hook(tray::on_window_event);
  app.set_command_handler([&shell](window::Invocation& call) { return handle_command(shell, call); });
  app.set_external_link_handler([](const std::string& uri) { open_external(uri); });
  prepare_updates(app, arguments);

  int status = 0;
  app.run([&] {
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
      return;
    }
    start_updates(app);
  });
  running = nullptr;
  if (auto command = pending_restart(); !command.empty()) {
    // Let go of the single-instance name first, or the new copy would hand
    // itself over to this one as it ends.
    guard.release();
    if (!updates::spawn_detached(command).ok())
      std::fprintf(stderr, "[updates] restart failed: could not start %s\n", command.front().c_str());
  }
  return status;
}
