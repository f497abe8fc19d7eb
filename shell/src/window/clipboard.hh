#pragma once
// The clipboard for what the vault copies: the text targets every program
// reads, plus the "x-kde-passwordManagerHint" = "secret" target, which tells
// clipboard histories and managers not to keep it. We own the selection
// until someone else copies, so "is it still ours?" has an exact answer.

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zentra::window {

class SecretClipboard {
 public:
  SecretClipboard() = default;
  ~SecretClipboard();
  SecretClipboard(const SecretClipboard&) = delete;
  SecretClipboard& operator=(const SecretClipboard&) = delete;

  // Main thread. Puts `text` on the clipboard; gives the id of this copy, or
  // nothing when the clipboard could not be taken.
  std::optional<std::uint64_t> copy(const std::string& text);

  // Main thread. Empties the clipboard if it still holds a copy of ours (the
  // copy `id` only, when given); true when something was cleared. What
  // another program put there since is left alone.
  bool clear(std::optional<std::uint64_t> id = std::nullopt);

  // Whether the clipboard still holds a copy of ours.
  bool owned() const { return m_owned; }

 private:
  static void get_cb(GtkClipboard*, GtkSelectionData* data, guint info, gpointer self) noexcept;
  static void clear_cb(GtkClipboard*, gpointer self) noexcept;
  void forget() noexcept;

  std::string m_text;
  std::uint64_t m_id = 0;
  bool m_owned = false;
};

// The target name clipboard managers look for, and what it carries.
inline constexpr const char* password_manager_hint = "x-kde-passwordManagerHint";
inline constexpr const char* password_manager_hint_value = "secret";

}  // namespace zentra::window
