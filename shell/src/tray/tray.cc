#include "tray/tray.hh"

#include <gtk/gtk.h>

#include "window/glib_glue.hh"

namespace zentra::tray {

void show(window::App& app) {
  glib::invoke_on_main([&app] {
    auto* main = app.find("main");
    if (!main || !main->gtk_window()) return;
    gtk_window_deiconify(main->gtk_window());
    gtk_widget_show(GTK_WIDGET(main->gtk_window()));
    gtk_window_present(main->gtk_window());
  });
}

void on_window_event(window::Window&, const std::string&) {}

}  // namespace zentra::tray
