#pragma once
// Desktop message dialogs with our own button labels, callable from any
// thread, never blocking the caller; and the page's alert/confirm.

#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zentra::window {

enum class MessageKind { info, warning, error };

struct Message {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  std::string accept_label = "OK";
  std::optional<std::string> cancel_label;  // a second button when set
};

// Shows the dialog (not tied to a window) on the GTK thread. `on_answer`
// gets true for the accept button, false for cancel or a closed dialog; it
// runs on the GTK thread and must not block.
void show_message(Message message, std::function<void(bool accepted)> on_answer = {});

// Makes the view's alert() and confirm() desktop dialogs that answer the
// script before it goes on. Views driven by WebDriver keep WebKit's own
// dialogs, which the WebDriver alert commands know how to answer.
void attach_script_dialogs(WebKitWebView* view, GtkWindow* parent);

}  // namespace zentra::window
