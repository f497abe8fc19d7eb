#include "window/save_file.hh"

#include <gtk/gtk.h>

#include <memory>

#include "window/glib_glue.hh"

namespace zentra::window {

std::string offered_file_name(const std::string& suggested, const std::string& fallback) {
  if (suggested.empty() || suggested.size() > 255 || suggested == "." || suggested == "..") return fallback;
  if (!g_utf8_validate(suggested.data(), static_cast<gssize>(suggested.size()), nullptr)) return fallback;
  for (unsigned char c : suggested) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return fallback;
  }
  return suggested;
}

std::optional<std::string> write_private_file(const std::string& path, const std::string& bytes) {
  GError* raw = nullptr;
  // CONSISTENT: a temporary file beside the target, renamed over it once
  // complete. DURABLE: flushed before the rename, so a crash leaves the old
  // file, not an empty one. The mode applies to the new file itself.
  auto flags = static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE);
  if (g_file_set_contents_full(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), flags, 0600, &raw)) {
    return std::nullopt;
  }
  glib::ErrorPtr error(raw);
  return "Couldn't save " + path + ": " + (error ? error->message : "unknown error");
}

namespace {

struct PendingSave {
  std::function<void(std::optional<std::string>)> done;
};

void save_response_cb(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
  std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    glib::CharPtr chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (chosen) path = chosen.get();
  }
  g_object_unref(dialog);  // the reference choose_save_path took
  try {
    pending->done(std::move(path));
  } catch (...) {
  }
}

}  // namespace

void choose_save_path(GtkWindow* parent, SaveDialog request, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                             request.accept_label.c_str(), "Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, documents);
  } else {
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(save_response_cb), new PendingSave{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace zentra::window
