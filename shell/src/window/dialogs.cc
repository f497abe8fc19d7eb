#include "window/dialogs.hh"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "window/glib_glue.hh"

namespace zentra::window {
namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    case MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

struct PendingMessage {
  std::function<void(bool)> on_answer;
};

void message_response_cb(GtkDialog* dialog, gint response, gpointer data) noexcept {
  std::unique_ptr<PendingMessage> pending(static_cast<PendingMessage*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (pending->on_answer) {
    try {
      pending->on_answer(response == GTK_RESPONSE_ACCEPT);
    } catch (...) {
    }
  }
}

struct PendingScriptDialog {
  WebKitScriptDialog* dialog;  // our reference, released when answered
};

void script_response_cb(GtkDialog* gtk_dialog, gint response, gpointer data) noexcept {
  std::unique_ptr<PendingScriptDialog> pending(static_cast<PendingScriptDialog*>(data));
  if (webkit_script_dialog_get_dialog_type(pending->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(pending->dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(pending->dialog);
  webkit_script_dialog_unref(pending->dialog);
  gtk_widget_destroy(GTK_WIDGET(gtk_dialog));
}

gboolean script_dialog_cb(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer parent) noexcept {
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* gtk_dialog = gtk_message_dialog_new(GTK_WINDOW(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                 confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                                 "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(gtk_dialog), "Zentra Pass");
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(gtk_dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(gtk_dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(gtk_dialog), GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(gtk_dialog), "OK", GTK_RESPONSE_OK);
  }
  // WebKit holds the script until the dialog is closed, so the answer reaches
  // it before it goes on, without a nested main loop here.
  auto* pending = new PendingScriptDialog{webkit_script_dialog_ref(dialog)};
  g_signal_connect(gtk_dialog, "response", G_CALLBACK(script_response_cb), pending);
  gtk_widget_show(gtk_dialog);
  return TRUE;
}

}  // namespace

void show_message(Message message, std::function<void(bool)> on_answer) {
  glib::invoke_on_main([message = std::move(message), on_answer = std::move(on_answer)]() mutable {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(message.kind), GTK_BUTTONS_NONE,
                                               "%s", message.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
    if (message.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), message.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), message.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(message_response_cb), new PendingMessage{std::move(on_answer)});
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void attach_script_dialogs(WebKitWebView* view, GtkWindow* parent) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog_cb), parent);
}

}  // namespace zentra::window
