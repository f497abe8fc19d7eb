// The session watch against real buses: two private dbus-daemons stand for
// the session bus and the system bus, and connections of this test own the
// screen savers' and logind's names and emit their real signals. Another
// connection, owning nothing, plays a program that imitates them.
#include "window/session_watch.hh"

#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/gtk_wait.hh"

namespace zentra::window {
namespace {

using zentra::test::spin_until;

constexpr const char* our_session = "c42";
constexpr const char* our_session_path = "/org/freedesktop/login1/session/c42";
constexpr const char* manager_xml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// The inhibitor locks logind handed out: what was asked for, and our end of
// the pipe whose other end the caller holds.
struct Inhibitor {
  std::string what, mode;
  int read_end;
};
std::vector<Inhibitor> inhibitors;

// Whether the caller still holds the inhibitor (has not closed its end).
bool held(const Inhibitor& inhibitor) {
  GPollFD poll{inhibitor.read_end, G_IO_IN | G_IO_HUP, 0};
  return g_poll(&poll, 1, 0) == 0;
}

// One private dbus-daemon for the length of the test program.
struct Daemon {
  GPid pid = 0;
  std::string address;

  void start(const std::string& dir, const char* name) {
    auto socket = dir + "/" + name;
    address = "unix:path=" + socket;
    auto listen = "--address=" + address;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", listen.c_str(), nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                              nullptr, &pid, nullptr));
    ASSERT_TRUE(spin_until([&] { return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); }, 10000));
  }
  ~Daemon() {
    if (pid) kill(pid, SIGTERM);
  }
};

// A connection of this test to one of the buses.
struct Peer {
  GDBusConnection* bus = nullptr;

  explicit Peer(const std::string& address) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  }
  ~Peer() { g_clear_object(&bus); }

  void own(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(reply);
    g_variant_unref(reply);
  }

  // Emits, then makes a round trip to the bus: once the bus answers, it has
  // passed the signal on, so what this peer sends next arrives after it.
  void emit(const char* path, const char* interface, const char* member, GVariant* args) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus, nullptr, path, interface, member, args, nullptr));
    GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id) g_variant_unref(id);
  }
};

void manager_call_cb(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* args,
                     GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Inhibit") == 0) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(args, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    g_assert(pipe(ends) == 0);
    inhibitors.push_back({what, mode, ends[0]});
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
    return;
  }
  if (g_strcmp0(method, "GetSession") == 0) {
    const char* id = nullptr;
    g_variant_get(args, "(&s)", &id);
    if (g_strcmp0(id, our_session) != 0)
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchSession", "No such session");
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", our_session_path));
}

GVariant* flag(bool on) { return g_variant_new("(b)", on); }

GVariant* locked_hint(bool on, const char* interface = "org.freedesktop.login1.Session") {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(on));
  return g_variant_new("(sa{sv}as)", interface, &changed, nullptr);
}

class SessionWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = g_dir_make_tmp("zentra-session-XXXXXX", nullptr);
    session_daemon.start(dir, "session");
    system_daemon.start(dir, "system");
    g_setenv("DBUS_SESSION_BUS_ADDRESS", session_daemon.address.c_str(), TRUE);
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", system_daemon.address.c_str(), TRUE);
    g_setenv("XDG_SESSION_ID", our_session, TRUE);

    savers = new Peer(session_daemon.address);
    savers->own("org.freedesktop.ScreenSaver");
    savers->own("org.gnome.ScreenSaver");
    session_impostor = new Peer(session_daemon.address);
    logind = new Peer(system_daemon.address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(manager_xml, nullptr);
    static const GDBusInterfaceVTable vtable{manager_call_cb, nullptr, nullptr, {}};
    g_dbus_connection_register_object(logind->bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    logind->own("org.freedesktop.login1");
    system_impostor = new Peer(system_daemon.address);

    watch = new SessionWatch([](const std::string& reason) { seen.push_back(reason); });
    watch->start();
    ASSERT_TRUE(spin_until([] { return watch->ready(); }, 10000)) << "the watch found the services and our session";
  }

  static void TearDownTestSuite() {
    delete watch;
    delete savers;
    delete session_impostor;
    delete logind;
    delete system_impostor;
  }

  static inline std::string dir;
  static inline Daemon session_daemon;
  static inline Daemon system_daemon;
  static inline Peer* savers = nullptr;
  static inline Peer* session_impostor = nullptr;
  static inline Peer* logind = nullptr;
  static inline Peer* system_impostor = nullptr;
  static inline SessionWatch* watch = nullptr;
  static inline std::vector<std::string> seen;
};

// Each case emits one signal and then a sentinel the watch does heed, from the
// service that owns the name on the same bus; what the watch reported up to
// the sentinel is what the case's signal did.
struct Case {
  const char* name;
  bool system;                 // on the system bus (else the session bus)
  bool impostor;               // sent by a connection that owns no name
  const char* path;
  const char* interface;
  const char* member;
  GVariant* (*args)();
  const char* expect;          // the reason reported, or nullptr for nothing
};

const Case cases[] = {
    {"freedesktop screen saver on", false, false, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
     "ActiveChanged", [] { return flag(true); }, "screensaver"},
    {"freedesktop screen saver on, KDE's short path", false, false, "/ScreenSaver", "org.freedesktop.ScreenSaver",
     "ActiveChanged", [] { return flag(true); }, "screensaver"},
    {"GNOME screen saver on", false, false, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
     [] { return flag(true); }, "screensaver"},
    {"screen saver off", false, false, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
     [] { return flag(false); }, nullptr},
    {"screen saver signal on another path", false, false, "/org/example/ScreenSaver", "org.gnome.ScreenSaver",
     "ActiveChanged", [] { return flag(true); }, nullptr},
    {"screen saver signal with the wrong arguments", false, false, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
     "ActiveChanged", [] { return g_variant_new("(s)", "true"); }, nullptr},
    {"a program imitating GNOME's screen saver", false, true, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
     "ActiveChanged", [] { return flag(true); }, nullptr},
    {"a program imitating the freedesktop screen saver", false, true, "/org/freedesktop/ScreenSaver",
     "org.freedesktop.ScreenSaver", "ActiveChanged", [] { return flag(true); }, nullptr},
    {"logind locks our session", true, false, our_session_path, "org.freedesktop.login1.Session", "Lock",
     [] { return static_cast<GVariant*>(nullptr); }, "session-lock"},
    {"logind locks another session", true, false, "/org/freedesktop/login1/session/c7",
     "org.freedesktop.login1.Session", "Lock", [] { return static_cast<GVariant*>(nullptr); }, nullptr},
    {"our session's LockedHint turns true", true, false, our_session_path, "org.freedesktop.DBus.Properties",
     "PropertiesChanged", [] { return locked_hint(true); }, "session-lock"},
    {"our session's LockedHint turns false", true, false, our_session_path, "org.freedesktop.DBus.Properties",
     "PropertiesChanged", [] { return locked_hint(false); }, nullptr},
    {"a LockedHint of another interface", true, false, our_session_path, "org.freedesktop.DBus.Properties",
     "PropertiesChanged", [] { return locked_hint(true, "org.example.Other"); }, nullptr},
    {"the computer prepares for sleep", true, false, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
     "PrepareForSleep", [] { return flag(true); }, "sleep"},
    {"the computer wakes up", true, false, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
     "PrepareForSleep", [] { return flag(false); }, nullptr},
    {"a program imitating logind's Lock", true, true, our_session_path, "org.freedesktop.login1.Session", "Lock",
     [] { return static_cast<GVariant*>(nullptr); }, nullptr},
    {"a program imitating logind's sleep", true, true, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
     "PrepareForSleep", [] { return flag(true); }, nullptr},
};

TEST_F(SessionWatchTest, ReportsExactlyTheRealServicesSignals) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    Peer* from = c.system ? (c.impostor ? system_impostor : logind) : (c.impostor ? session_impostor : savers);
    from->emit(c.path, c.interface, c.member, c.args());
    // The sentinel: the same bus's real service, which the watch heeds.
    const char* sentinel = c.system ? "sleep" : "screensaver";
    if (c.system)
      logind->emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", flag(true));
    else
      savers->emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", flag(true));
    ASSERT_TRUE(spin_until([&] { return !seen.empty() && seen.back() == sentinel && seen.size() >= (c.expect ? 2u : 1u); },
                           10000));
    std::vector<std::string> expected;
    if (c.expect) expected.push_back(c.expect);
    expected.push_back(sentinel);
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(SessionWatchTest, HoldsSleepUntilThePageHadTimeToLock) {
  // Awake: one "delay" lock on sleep held (taken again after each wake-up).
  logind->emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", flag(false));
  ASSERT_TRUE(spin_until([] { return watch->holds_sleep_delay(); }, 10000));
  ASSERT_FALSE(inhibitors.empty());
  auto& lock = inhibitors.back();
  EXPECT_EQ(lock.what, "sleep");
  EXPECT_EQ(lock.mode, "delay");
  EXPECT_TRUE(held(lock));

  seen.clear();
  bool held_when_told = false;
  logind->emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", flag(true));
  ASSERT_TRUE(spin_until([&] {
    if (seen.empty()) return false;
    held_when_told = held_when_told || held(lock);
    return true;
  }, 10000));
  EXPECT_TRUE(held_when_told) << "sleep waits while the page is told";
  gint64 told = g_get_monotonic_time();
  ASSERT_TRUE(spin_until([&] { return !held(lock); }, 5000)) << "then the computer may sleep";
  EXPECT_GE(g_get_monotonic_time() - told, 500 * 1000) << "the page had time to lock";
  EXPECT_FALSE(watch->holds_sleep_delay());

  logind->emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", flag(false));
  ASSERT_TRUE(spin_until([] { return watch->holds_sleep_delay(); }, 10000)) << "taken again on waking";
  EXPECT_TRUE(held(inhibitors.back()));
}

TEST_F(SessionWatchTest, FollowsTheServicesNamesToTheirNewOwners) {
  // The screen savers end; a program that took their names stays unheeded
  // while it was not the owner, and is believed once it owns them.
  Peer newcomer(session_daemon.address);
  seen.clear();
  g_dbus_connection_close_sync(savers->bus, nullptr, nullptr);
  ASSERT_TRUE(spin_until([] { return !watch->ready(); }, 10000));
  newcomer.emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", flag(true));
  newcomer.own("org.freedesktop.ScreenSaver");
  newcomer.own("org.gnome.ScreenSaver");
  ASSERT_TRUE(spin_until([] { return watch->ready(); }, 10000));
  EXPECT_TRUE(seen.empty()) << "a signal from before it owned the name";
  newcomer.emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", flag(true));
  ASSERT_TRUE(spin_until([] { return !seen.empty(); }, 10000));
  EXPECT_EQ(seen, std::vector<std::string>{"screensaver"});
}

}  // namespace
}  // namespace zentra::window
