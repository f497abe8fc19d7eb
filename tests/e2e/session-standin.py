#!/usr/bin/python3
"""Stand-ins for the desktop session's services, emitting their real signals on command.

On the session bus: org.freedesktop.ScreenSaver (KDE and others) and org.gnome.ScreenSaver.
On the bus given as DBUS_SYSTEM_BUS_ADDRESS: logind, org.freedesktop.login1, with one session
(its id the first argument), which GetSession and GetSessionByPID both answer.

Reads one command a line on standard input, answers "ok" (or "ready" once at start):
  freedesktop | freedesktop-off | gnome   ActiveChanged(true/false) of a screen saver
  impostor                                 gnome's ActiveChanged(true) from a connection without the name
  lock [ID] | hint [ID]                    Session.Lock / LockedHint=true of session ID (default ours)
  sleep                                    Manager.PrepareForSleep(true)
"""
import sys

from gi.repository import Gio, GLib

SESSION_ID = sys.argv[1] if len(sys.argv) > 1 else "c1"
LOGIND = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
MANAGER_XML = """
<node><interface name="org.freedesktop.login1.Manager">
  <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  <signal name="PrepareForSleep"><arg type="b"/></signal>
</interface></node>
"""


def session_path(session_id):
    return f"{LOGIND_PATH}/session/{session_id}"


def own(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit(f"stand-in: could not own {name}")


def private_connection(address):
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


session_address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
system_address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SYSTEM, None)
session_bus = private_connection(session_address)
impostor_bus = private_connection(session_address)
system_bus = private_connection(system_address)
own(session_bus, "org.freedesktop.ScreenSaver")
own(session_bus, "org.gnome.ScreenSaver")


def manager_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "GetSession" and parameters.unpack()[0] != SESSION_ID:
        invocation.return_dbus_error("org.freedesktop.login1.NoSuchSession", "No such session")
        return
    invocation.return_value(GLib.Variant("(o)", (session_path(SESSION_ID),)))


node = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML)
system_bus.register_object(LOGIND_PATH, node.interfaces[0], manager_call, None, None)
own(system_bus, LOGIND)


def emit(bus, path, interface, member, value):
    bus.emit_signal(None, path, interface, member, value)
    bus.flush_sync(None)


def run(words):
    what, rest = words[0], words[1:]
    target = session_path(rest[0] if rest else SESSION_ID)
    if what in ("freedesktop", "freedesktop-off"):
        emit(session_bus, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
             GLib.Variant("(b)", (what == "freedesktop",)))
    elif what == "gnome":
        emit(session_bus, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", GLib.Variant("(b)", (True,)))
    elif what == "impostor":
        emit(impostor_bus, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", GLib.Variant("(b)", (True,)))
    elif what == "lock":
        emit(system_bus, target, "org.freedesktop.login1.Session", "Lock", None)
    elif what == "hint":
        emit(system_bus, target, "org.freedesktop.DBus.Properties", "PropertiesChanged",
             GLib.Variant("(sa{sv}as)", ("org.freedesktop.login1.Session", {"LockedHint": GLib.Variant("b", True)}, [])))
    elif what == "sleep":
        emit(system_bus, LOGIND_PATH, MANAGER, "PrepareForSleep", GLib.Variant("(b)", (True,)))
    else:
        return False
    return True


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    ok = bool(words) and run(words)
    print("ok" if ok else f"unknown: {line.strip()}", flush=True)
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
print("ready", flush=True)
loop.run()
