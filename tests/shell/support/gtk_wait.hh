#pragma once
// Helpers for tests that drive real GTK windows under Xvfb: wait on the main
// loop for a condition, and find the message dialog on screen.

#include <gtk/gtk.h>

#include <string>

namespace zentra::test {

// The message dialog now on screen, if any.
inline GtkMessageDialog* find_dialog() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_MESSAGE_DIALOG(l->data);
  g_list_free(toplevels);
  return found;
}

// Runs the default main context until `done()` holds; false on time-out.
template <typename Pred>
bool spin_until(Pred done, int timeout_ms = 20000) {
  gint64 end = g_get_monotonic_time() + timeout_ms * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

}  // namespace zentra::test
