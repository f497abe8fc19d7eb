#pragma once
// What the update flow needs from the window shell. The GTK shell implements it with its
// message dialogs and its restart; tests implement it with a recording fake.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zentra::updates {

class Updates;

enum class MessageKind { info, warning };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  // nullopt: the shell's own default acknowledge button.
  std::optional<std::string> accept_label;
  // Set only for dialogs that ask (the "Update ready" dialog's "Later").
  std::optional<std::string> cancel_label;
};

class UpdateHost {
public:
  virtual ~UpdateHost() = default;

  // Shows a message dialog not tied to any window and returns at once, from any thread.
  // `on_answer` is called once, later, on any thread: true for the accept button, false
  // for the cancel button or when the dialog was closed.
  virtual void show_message(const MessageDialog& dialog, std::function<void(bool accepted)> on_answer) = 0;

  // Restarts the program after a successful install: ends the event loop in the orderly
  // way, then starts restart_command(original argv, settings' restart_target()) with
  // spawn_detached() and exits with status 0. Called on an updater thread.
  virtual void restart() = 0;

  // The one update state of this process, alive as long as the host.
  virtual Updates& updates() = 0;
};

// The application handle the flow keeps: shared, so the background thread and the
// install thread keep the host alive for as long as they use it.
using App = std::shared_ptr<UpdateHost>;

}  // namespace zentra::updates
