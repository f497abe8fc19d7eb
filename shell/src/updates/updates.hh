#pragma once
// The update flow: background and manual checks, the staged update, the dialogs, and
// installing and restarting. Runs for installed deb and rpm builds, and for an AppImage
// build when it runs from its AppImage (Settings::updates_enabled).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/manifest.hh"
#include "updates/result.hh"
#include "updates/settings.hh"
#include "updates/ui.hh"

namespace zentra::updates {

// A downloaded package whose signature and signed version verified.
struct Staged {
  Release release;
  std::vector<uint8_t> bytes;
};

// A value reachable only while its mutex is held.
template <class T>
class Guarded {
public:
  class Locked {
  public:
    explicit Locked(Guarded& g) : m_lock(g.m_mutex), m_value(g.m_value) {}
    T& operator*() { return m_value; }
    T* operator->() { return &m_value; }

  private:
    std::unique_lock<std::mutex> m_lock;
    T& m_value;
  };
  Locked lock() { return Locked(*this); }

private:
  std::mutex m_mutex;
  T m_value{};
};

class Updates {
public:
  explicit Updates(Settings settings = Settings::from_build()) : m_settings(std::move(settings)) {}
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // True while a check, including its download, runs.
  std::atomic<bool> checking{false};
  // The staged update; held only to read, store or take it, never across I/O or a dialog.
  Guarded<std::optional<Staged>> pending;

  const Settings& settings() const { return m_settings; }

private:
  Settings m_settings;
};

// Once, from the setup hook. Stores `before_exit` (the first one given wins; the flow
// never calls it), then starts the background thread when the flow is enabled.
void start(App app, std::function<void(App)> before_exit);

// One check, blocking until it and any download end. `manual` when the person asked.
void check(const App& app, bool manual);

// The "check_for_updates" command: runs a manual check, then gives null.
nlohmann::json check_for_updates(const App& app);

// Asks the endpoint and downloads and verifies an offered release. nullopt: no update.
Result<std::optional<Staged>> download(const App& app);

// The endpoint address from this build's settings and ZENTRA_UPDATES_URL.
Result<std::string> endpoint();

// Shows "Update ready" for `version` and returns; "Restart Now" installs on a new thread.
void ask_to_restart(const App& app, const std::string& version);

// Takes the staged update and installs it; restarts on success, reports on failure.
void install_and_restart(const App& app);

// The before_exit callback stored by start(), if any.
std::function<void(App)> before_exit_callback();

}  // namespace zentra::updates
