#!/usr/bin/python3
"""A minimal StatusNotifierWatcher for tests (Debian's python3-gi).

Owns org.kde.StatusNotifierWatcher on the session bus, accepts item
registrations and prints one line per change on standard output:
  READY
  REGISTERED <bus name> <object path>
  UNREGISTERED <bus name>
  SYNC                      (answer to the test-only Sync method: every call
                             that reached the watcher before it is printed above)
"""
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <method name="Sync"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

items = {}  # bus name -> object path


def say(line):
    print(line, flush=True)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (arg,) = params.unpack()
        name, obj = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        items[name] = obj
        say(f"REGISTERED {name} {obj}")
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + obj,)))
    elif method == "Sync":
        say("SYNC")
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + p for n, p in items.items()])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_owner_changed(conn, sender, path, iface, signal, params):
    name, old, new = params.unpack()
    if name in items and not new:
        del items[name]
        say(f"UNREGISTERED {name}")


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
    conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, on_owner_changed)


def main():
    loop = GLib.MainLoop()
    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, lambda c, n: say("READY"), lambda c, n: (say("LOST"), loop.quit()))
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
