#include "window/session_watch.hh"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstring>

namespace zentra::window {
namespace {

constexpr const char* freedesktop_saver = "org.freedesktop.ScreenSaver";
constexpr const char* gnome_saver = "org.gnome.ScreenSaver";
constexpr const char* logind = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* logind_manager = "org.freedesktop.login1.Manager";
constexpr const char* logind_session = "org.freedesktop.login1.Session";
constexpr const char* properties = "org.freedesktop.DBus.Properties";
// How long the page gets to lock before we let the computer sleep.
constexpr guint sleep_delay_ms = 1000;

bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// The signal's one boolean argument is true.
bool says_true(GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return false;
  gboolean on = FALSE;
  g_variant_get(parameters, "(b)", &on);
  return on;
}

// A PropertiesChanged of a logind session that sets LockedHint to true.
bool locked_hint_set(GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return false;
  const char* interface = nullptr;
  GVariant* changed = nullptr;
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
  bool hint = false;
  if (same(interface, logind_session)) {
    gboolean value = FALSE;
    hint = g_variant_lookup(changed, "LockedHint", "b", &value) && value;
  }
  g_variant_unref(changed);
  return hint;
}

void owner_appeared_cb(GDBusConnection*, const char*, const char* owner, gpointer data) noexcept {
  static_cast<SessionWatch::Owner*>(data)->unique_name = owner ? owner : "";
}

void owner_vanished_cb(GDBusConnection*, const char*, gpointer data) noexcept {
  static_cast<SessionWatch::Owner*>(data)->unique_name.clear();
}

void unwatch(SessionWatch::Owner& owner) {
  if (owner.watch) g_bus_unwatch_name(owner.watch);
  owner.watch = 0;
  owner.unique_name.clear();
}

}  // namespace

SessionWatch::SessionWatch(Callback on_lock) : m_on_lock(std::move(on_lock)) {}

SessionWatch::~SessionWatch() {
  if (m_cancel) g_cancellable_cancel(m_cancel.get());
  release_sleep_delay();
  unwatch(m_freedesktop_saver);
  unwatch(m_gnome_saver);
  unwatch(m_logind);
  if (m_session_bus && m_session_subscription)
    g_dbus_connection_signal_unsubscribe(m_session_bus.get(), m_session_subscription);
  if (m_session_bus && m_gnome_subscription) g_dbus_connection_signal_unsubscribe(m_session_bus.get(), m_gnome_subscription);
  if (m_system_bus && m_system_subscription) g_dbus_connection_signal_unsubscribe(m_system_bus.get(), m_system_subscription);
}

void SessionWatch::start() {
  if (m_cancel) return;
  m_cancel = glib::take_ref(g_cancellable_new());
  g_bus_get(G_BUS_TYPE_SESSION, m_cancel.get(), session_bus_cb, this);
  g_bus_get(G_BUS_TYPE_SYSTEM, m_cancel.get(), system_bus_cb, this);
}

void SessionWatch::session_bus_cb(GObject*, GAsyncResult* result, gpointer data) noexcept {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;  // no session bus, or we are being torn down (cancelled)
  static_cast<SessionWatch*>(data)->watch_session_bus(bus);
}

void SessionWatch::system_bus_cb(GObject*, GAsyncResult* result, gpointer data) noexcept {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;  // no system bus here (containers, CI): nothing to watch
  static_cast<SessionWatch*>(data)->watch_system_bus(bus);
}

void SessionWatch::watch_session_bus(GDBusConnection* bus) {
  m_session_bus = glib::take_ref(bus);
  // A lost bus connection ends the watch, never the program.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  m_freedesktop_saver.watch = g_bus_watch_name_on_connection(bus, freedesktop_saver, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                             owner_appeared_cb, owner_vanished_cb,
                                                             &m_freedesktop_saver, nullptr);
  m_gnome_saver.watch = g_bus_watch_name_on_connection(bus, gnome_saver, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       owner_appeared_cb, owner_vanished_cb, &m_gnome_saver, nullptr);
  m_session_subscription = g_dbus_connection_signal_subscribe(bus, freedesktop_saver, freedesktop_saver, "ActiveChanged",
                                                              nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signal_cb,
                                                              this, nullptr);
  m_gnome_subscription = g_dbus_connection_signal_subscribe(bus, gnome_saver, gnome_saver, "ActiveChanged", nullptr,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, this, nullptr);
}

void SessionWatch::watch_system_bus(GDBusConnection* bus) {
  m_system_bus = glib::take_ref(bus);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  m_logind.watch = g_bus_watch_name_on_connection(
      bus, logind, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* owner, gpointer data) noexcept {
        auto* self = static_cast<SessionWatch*>(data);
        self->m_logind.unique_name = owner ? owner : "";
        self->find_our_session();
        self->take_sleep_delay();
      },
      [](GDBusConnection*, const char*, gpointer data) noexcept {
        auto* self = static_cast<SessionWatch*>(data);
        self->m_logind.unique_name.clear();
        self->m_session_path.clear();
        self->release_sleep_delay();
      },
      this, nullptr);
  m_system_subscription = g_dbus_connection_signal_subscribe(bus, logind, nullptr, nullptr, nullptr, nullptr,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, this, nullptr);
}

void SessionWatch::find_our_session() {
  // The session this program runs in: the one the session manager named, or
  // else the one our process belongs to.
  const char* id = g_getenv("XDG_SESSION_ID");
  bool by_id = id && *id;
  g_dbus_connection_call(m_system_bus.get(), logind, logind_path, logind_manager,
                         by_id ? "GetSession" : "GetSessionByPID",
                         by_id ? g_variant_new("(s)", id) : g_variant_new("(u)", static_cast<guint32>(getpid())),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, m_cancel.get(), session_path_cb, this);
}

void SessionWatch::session_path_cb(GObject* bus, GAsyncResult* result, gpointer data) noexcept {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;  // not in a logind session: only sleep is watched
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  static_cast<SessionWatch*>(data)->m_session_path = path ? path : "";
  g_variant_unref(reply);
}

void SessionWatch::signal_cb(GDBusConnection* bus, const char* sender, const char* path, const char* interface,
                             const char* member, GVariant* parameters, gpointer data) noexcept {
  try {
    static_cast<SessionWatch*>(data)->on_signal(bus, sender, path, interface, member, parameters);
  } catch (...) {
  }
}

void SessionWatch::on_signal(GDBusConnection* bus, const char* sender, const char* path, const char* interface,
                             const char* member, GVariant* parameters) {
  auto from = [sender](const Owner& owner) { return !owner.unique_name.empty() && same(sender, owner.unique_name.c_str()); };
  if (bus == m_session_bus.get()) {
    if (!same(member, "ActiveChanged") || !says_true(parameters)) return;
    bool freedesktop = same(interface, freedesktop_saver) && from(m_freedesktop_saver) &&
                       (same(path, "/ScreenSaver") || same(path, "/org/freedesktop/ScreenSaver"));
    bool gnome = same(interface, gnome_saver) && from(m_gnome_saver) && same(path, "/org/gnome/ScreenSaver");
    if (freedesktop || gnome) locked("screensaver");
    return;
  }
  if (bus != m_system_bus.get() || !from(m_logind)) return;
  if (same(path, logind_path) && same(interface, logind_manager) && same(member, "PrepareForSleep")) {
    if (says_true(parameters)) {
      locked("sleep");
      // The page locks on the event; then let the computer go to sleep.
      m_release_timer = glib::SourceId(g_timeout_add(
          sleep_delay_ms,
          [](gpointer data) noexcept -> gboolean {
            auto* self = static_cast<SessionWatch*>(data);
            self->m_release_timer.release();
            self->release_sleep_delay();
            return G_SOURCE_REMOVE;
          },
          this));
    } else {
      take_sleep_delay();  // awake again: ready for the next time
    }
    return;
  }
  // Only our own session: another seat's person locking theirs is not us.
  if (m_session_path.empty() || !same(path, m_session_path.c_str())) return;
  if (same(interface, logind_session) && same(member, "Lock")) {
    locked("session-lock");
  } else if (same(interface, properties) && same(member, "PropertiesChanged") && locked_hint_set(parameters)) {
    locked("session-lock");
  }
}

void SessionWatch::take_sleep_delay() {
  if (!m_system_bus || m_sleep_delay >= 0 || m_asking_for_delay) return;
  m_asking_for_delay = true;
  g_dbus_connection_call_with_unix_fd_list(
      m_system_bus.get(), logind, logind_path, logind_manager, "Inhibit",
      g_variant_new("(ssss)", "sleep", "Zentra Pass", "Locks the vault before the computer sleeps", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, m_cancel.get(), sleep_delay_cb, this);
}

void SessionWatch::sleep_delay_cb(GObject* bus, GAsyncResult* result, gpointer data) noexcept {
  GUnixFDList* fds = nullptr;
  g_autoptr(GError) error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(bus), &fds, result, &error);
  if (!reply) {
    if (fds) g_object_unref(fds);
    // Cancelled as we end (`data` may be gone then), or logind refused: the
    // vault still locks on the signal, only without the guaranteed moment.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      static_cast<SessionWatch*>(data)->m_asking_for_delay = false;
    return;
  }
  auto* self = static_cast<SessionWatch*>(data);
  self->m_asking_for_delay = false;
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds && index >= 0 && index < g_unix_fd_list_get_length(fds) ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return;
  if (self->m_sleep_delay >= 0) close(self->m_sleep_delay);
  self->m_sleep_delay = fd;
}

void SessionWatch::release_sleep_delay() {
  m_release_timer.reset();
  if (m_sleep_delay >= 0) close(m_sleep_delay);
  m_sleep_delay = -1;
}

void SessionWatch::locked(const char* reason) {
  if (m_on_lock) m_on_lock(reason);
}

}  // namespace zentra::window
