#pragma once
// Watches the desktop session for the moments the vault must lock: the
// screen saver or screen lock coming on (org.freedesktop.ScreenSaver and
// org.gnome.ScreenSaver on the session bus) and, through logind on the
// system bus, our session being locked or the computer going to sleep.
//
// A signal counts only when it comes from the current owner of the service's
// well-known name, on the service's object path and interface: any program
// on the bus can emit a signal that looks like the screensaver's.

#include <gio/gio.h>

#include <functional>
#include <string>

#include "window/glib_glue.hh"

namespace zentra::window {

class SessionWatch {
 public:
  // Called on the main thread with what happened: "screensaver",
  // "session-lock" or "sleep".
  using Callback = std::function<void(const std::string& reason)>;

  explicit SessionWatch(Callback on_lock);
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // Main thread. Connects to both buses in the background; a bus that cannot
  // be reached (no logind, no session bus) is simply not watched.
  void start();

  // Whether we hold logind's "delay" lock on sleep (for tests).
  bool holds_sleep_delay() const { return m_sleep_delay >= 0; }

  // Whether both buses are watched, every service's owner is known and our
  // logind session found (for tests that must not emit before that).
  bool ready() const {
    return !m_freedesktop_saver.unique_name.empty() && !m_gnome_saver.unique_name.empty() &&
           !m_logind.unique_name.empty() && !m_session_path.empty();
  }

  // One watched service on one bus: the unique name that owns it now.
  struct Owner {
    guint watch = 0;
    std::string unique_name;
  };

 private:
  static void session_bus_cb(GObject*, GAsyncResult* result, gpointer self) noexcept;
  static void system_bus_cb(GObject*, GAsyncResult* result, gpointer self) noexcept;
  static void signal_cb(GDBusConnection*, const char* sender, const char* path, const char* interface,
                        const char* member, GVariant* parameters, gpointer self) noexcept;
  static void session_path_cb(GObject*, GAsyncResult* result, gpointer self) noexcept;
  void watch_session_bus(GDBusConnection* bus);
  void watch_system_bus(GDBusConnection* bus);
  void on_signal(GDBusConnection* bus, const char* sender, const char* path, const char* interface, const char* member,
                 GVariant* parameters);
  void find_our_session();
  void locked(const char* reason);
  void take_sleep_delay();
  void release_sleep_delay();
  static void sleep_delay_cb(GObject*, GAsyncResult* result, gpointer self) noexcept;

  Callback m_on_lock;
  glib::RefPtr<GCancellable> m_cancel;
  glib::RefPtr<GDBusConnection> m_session_bus;
  glib::RefPtr<GDBusConnection> m_system_bus;
  Owner m_freedesktop_saver;
  Owner m_gnome_saver;
  Owner m_logind;
  std::string m_session_path;  // our logind session's object path, once known
  guint m_session_subscription = 0;
  guint m_gnome_subscription = 0;
  guint m_system_subscription = 0;
  // logind waits for this descriptor to close (a few seconds at most) before
  // the computer sleeps: time for the page to lock first.
  int m_sleep_delay = -1;
  bool m_asking_for_delay = false;
  glib::SourceId m_release_timer;
};

}  // namespace zentra::window
