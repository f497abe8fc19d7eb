#include "main/update_wiring.hh"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "updates/restart.hh"
#include "updates/ui.hh"
#include "updates/updates.hh"
#include "window/dialogs.hh"

namespace zentra {
namespace {

class ShellUpdateHost final : public updates::UpdateHost {
 public:
  ShellUpdateHost(window::App& app, std::vector<std::string> arguments, updates::Settings settings)
      : m_app(app), m_arguments(std::move(arguments)), m_updates(std::move(settings)) {}

  void show_message(const updates::MessageDialog& dialog, std::function<void(bool)> on_answer) override {
    window::Message message;
    message.title = dialog.title;
    message.text = dialog.text;
    message.kind = dialog.kind == updates::MessageKind::warning ? window::MessageKind::warning : window::MessageKind::info;
    if (dialog.accept_label) message.accept_label = *dialog.accept_label;
    message.cancel_label = dialog.cancel_label;
    window::show_message(std::move(message), std::move(on_answer));
  }

  void restart() override {
    {
      std::lock_guard lock(m_mutex);
      auto target = m_updates.settings().restart_target();
      m_restart = updates::restart_command(m_arguments, target ? target->c_str() : nullptr);
    }
    m_app.quit();
  }

  updates::Updates& updates() override { return m_updates; }

  std::vector<std::string> take_restart() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_restart, {});
  }

 private:
  window::App& m_app;
  std::vector<std::string> m_arguments;
  updates::Updates m_updates;
  std::mutex m_mutex;
  std::vector<std::string> m_restart;
};

std::shared_ptr<ShellUpdateHost>& host() {
  static std::shared_ptr<ShellUpdateHost> instance;
  return instance;
}

}  // namespace

ShellUpdates make_shell_updates(window::App& app, std::vector<std::string> arguments, updates::Settings settings) {
  auto shell = std::make_shared<ShellUpdateHost>(app, std::move(arguments), std::move(settings));
  return {shell, [shell] { return shell->take_restart(); }};
}

void prepare_updates(window::App& app, std::vector<std::string> arguments) {
  host() = std::make_shared<ShellUpdateHost>(app, std::move(arguments), updates::Settings::from_build());
}

void start_updates(window::App&) {
  if (host()) updates::start(host(), [](updates::App) {});
}

void check_for_updates(window::App&) {
  if (host()) updates::check_for_updates(host());
}

std::vector<std::string> pending_restart() { return host() ? host()->take_restart() : std::vector<std::string>{}; }

}  // namespace zentra
