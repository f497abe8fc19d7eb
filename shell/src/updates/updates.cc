#include "updates/updates.hh"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "updates/endpoint.hh"
#include "updates/install.hh"
#include "updates/updater.hh"

namespace zentra::updates {
namespace {

constexpr const char* later_hint = "Or keep working and restart later.";

void log_line(const std::string& text) {
  // One write per line, so lines from two threads never interleave.
  std::string line = "[updates] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string running_version(const Settings& s) {
  auto v = Version::parse(s.version);
  return v ? v->str() : s.version;
}

void show(const App& app, MessageDialog dialog) {
  app->show_message(dialog, [](bool) {});
}

struct BeforeExitSlot {
  std::mutex mutex;
  std::function<void(App)> callback;
};

BeforeExitSlot& before_exit_slot() {
  static BeforeExitSlot slot;
  return slot;
}

}  // namespace

std::function<void(App)> before_exit_callback() {
  auto& slot = before_exit_slot();
  std::lock_guard lock(slot.mutex);
  return slot.callback;
}

void start(App app, std::function<void(App)> before_exit) {
  {
    auto& slot = before_exit_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.callback) slot.callback = std::move(before_exit);
  }
  if (!app->updates().settings().updates_enabled()) return;
  std::thread([app = std::move(app)] {
    const Settings& s = app->updates().settings();
    std::this_thread::sleep_for(s.first_check_delay);
    while (true) {
      check(app, false);
      // Counted from the end of the check, not on a fixed schedule.
      std::this_thread::sleep_for(s.check_interval);
    }
  }).detach();
}

Result<std::string> endpoint() { return updates::endpoint(Settings::from_build()); }

Result<std::optional<Staged>> download(const App& app) {
  const Settings& s = app->updates().settings();
  auto address = updates::endpoint(s);
  if (!address) return Error{address.error()};
  auto current = Version::parse(s.version);
  if (!current) return Error{"the running version " + s.version + " is not a semantic version: " + current.error()};

  UpdaterConfig config;
  config.endpoints = {*address};
  config.current_version = *current;
  config.package_kind = s.package_kind;
  config.pubkey = s.pubkey;
  config.require_signed_version = s.require_signed_version;
  config.http = s.http;
  config.version_rule = offer_if_different;
  auto updater = Updater::build(std::move(config));
  if (!updater) return Error{updater.error()};

  auto release = updater->check();
  if (!release) return Error{release.error()};
  if (!release->has_value()) return std::optional<Staged>();
  auto bytes = updater->download(**release);
  if (!bytes) return Error{bytes.error()};
  return std::optional<Staged>(Staged{std::move(**release), std::move(bytes.value())});
}

void check(const App& app, bool manual) {
  if (!app->updates().settings().updates_enabled()) return;
  Updates& state = app->updates();
  if (state.checking.exchange(true)) return;

  std::optional<std::string> staged_version;
  {
    auto pending = state.pending.lock();
    if (*pending) staged_version = (*pending)->release.version;
  }
  if (staged_version) {
    // Once a package is staged the server is not asked again while the program runs.
    state.checking.store(false);
    if (manual) ask_to_restart(app, *staged_version);
    return;
  }

  // Nothing may leave `checking` set for the rest of the process, nor end the
  // background thread: an unexpected exception is one more failed check.
  Result<std::optional<Staged>> outcome = Error{"the update check failed unexpectedly"};
  try {
    outcome = download(app);
  } catch (const std::exception& e) {
    outcome = Error{std::string("the update check failed unexpectedly: ") + e.what()};
  }
  std::optional<std::string> offered;
  if (outcome && outcome->has_value()) {
    offered = (*outcome)->release.version;
    auto pending = state.pending.lock();
    *pending = std::move(*outcome.value());
  }
  state.checking.store(false);

  const Settings& s = state.settings();
  if (!outcome) {
    log_line(outcome.error());
    if (manual)
      show(app, {"Update check failed",
                 s.product_name + " couldn't check for updates. Check your connection and try again.\n\n" +
                     outcome.error(),
                 MessageKind::warning, std::nullopt, std::nullopt});
  } else if (offered) {
    ask_to_restart(app, *offered);
  } else if (manual) {
    show(app, {"You're up to date", s.product_name + " " + running_version(s) + " is the newest version.",
               MessageKind::info, std::nullopt, std::nullopt});
  }
}

nlohmann::json check_for_updates(const App& app) {
  check(app, true);
  return nullptr;
}

void ask_to_restart(const App& app, const std::string& version) {
  const Settings& s = app->updates().settings();
  MessageDialog dialog{"Update ready",
                       s.product_name + " " + version + " is ready. Restart now to finish updating. " + later_hint,
                       MessageKind::info, "Restart Now", "Later"};
  std::weak_ptr<UpdateHost> weak = app;
  app->show_message(dialog, [weak](bool accepted) {
    if (!accepted) return;
    if (App app = weak.lock())
      // The install may wait for a password prompt; it must not hold the dialog's thread.
      std::thread([app] { install_and_restart(app); }).detach();
  });
}

void install_and_restart(const App& app) {
  Updates& state = app->updates();
  std::optional<Staged> staged;
  {
    auto pending = state.pending.lock();
    staged.swap(*pending);
  }
  if (!staged) return;

  const Settings& s = state.settings();
  InstallOptions options;
  options.kind = s.package_kind;
  if (s.appimage) options.appimage = *s.appimage;
  options.temp_candidates = s.temp_candidates;
  auto installed = install(staged->bytes, options);
  if (installed) {
    app->restart();
    return;
  }
  log_line("install failed: " + installed.error());
  show(app, {"Update failed", "The update couldn't be installed.\n\n" + installed.error(), MessageKind::warning,
             std::nullopt, std::nullopt});
}

}  // namespace zentra::updates
