#include "window/clipboard.hh"

#include <string.h>

namespace zentra::window {
namespace {

enum Info : guint { info_text = 1, info_hint = 2 };

GtkClipboard* system_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

}  // namespace

SecretClipboard::~SecretClipboard() {
  // Quitting leaves nothing of ours behind for a clipboard manager to pick up.
  clear();
  forget();
}

void SecretClipboard::forget() noexcept {
  if (!m_text.empty()) explicit_bzero(m_text.data(), m_text.size());
  m_text.clear();
  m_owned = false;
}

std::optional<std::uint64_t> SecretClipboard::copy(const std::string& text) {
  GtkClipboard* clipboard = system_clipboard();
  if (!clipboard) return std::nullopt;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, info_text);
  gtk_target_list_add(list, gdk_atom_intern_static_string(password_manager_hint), 0, info_hint);
  int count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  // Taking the clipboard again first runs clear_cb for our previous copy.
  bool taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), get_cb, clear_cb, this);
  gtk_target_table_free(targets, count);
  if (!taken) return std::nullopt;
  m_text = text;
  m_owned = true;
  return ++m_id;
}

bool SecretClipboard::clear(std::optional<std::uint64_t> id) {
  if (!m_owned || (id && *id != m_id)) return false;
  if (GtkClipboard* clipboard = system_clipboard()) {
    // Emptied rather than overwritten with "": no owner means nothing to paste.
    gtk_clipboard_clear(clipboard);
  }
  forget();
  return true;
}

void SecretClipboard::get_cb(GtkClipboard*, GtkSelectionData* data, guint info, gpointer self) noexcept {
  auto* clipboard = static_cast<SecretClipboard*>(self);
  if (!clipboard->m_owned) return;
  if (info == info_hint) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(password_manager_hint_value),
                           static_cast<int>(strlen(password_manager_hint_value)));
    return;
  }
  gtk_selection_data_set_text(data, clipboard->m_text.data(), static_cast<int>(clipboard->m_text.size()));
}

void SecretClipboard::clear_cb(GtkClipboard*, gpointer self) noexcept {
  // Someone else copied (or we cleared): the copy is no longer ours.
  static_cast<SecretClipboard*>(self)->forget();
}

}  // namespace zentra::window
