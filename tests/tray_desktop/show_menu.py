#!/usr/bin/python3
"""Draws a tray menu as a desktop panel would and saves a screenshot.

The desktop here has no panel to draw tray menus, so this stands in for one:
it reads the layout the item publishes (com.canonical.dbusmenu.GetLayout),
builds the same GTK menu (labels, disabled entries, check marks, one submenu
opened) and saves the screen as PNG.

usage: show_menu.py <bus name> <menu object path> <submenu label or -> <out.png>
"""
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def layout(name, path):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
                          "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"],
                         capture_output=True, text=True, check=True).stdout
    return GLib.Variant.parse(GLib.VariantType.new("(u(ia{sv}av))"), out, None, None).unpack()[1]


def build(node, open_label, opened):
    _, _, children = node
    menu = Gtk.Menu()
    for child in children:
        _, props, grandchildren = child
        if props.get("type") == "separator":
            item = Gtk.SeparatorMenuItem()
        elif props.get("toggle-type"):
            item = Gtk.CheckMenuItem(label=props.get("label", ""))
            item.set_active(props.get("toggle-state", 0) == 1)
        else:
            item = Gtk.MenuItem(label=props.get("label", ""))
        item.set_sensitive(props.get("enabled", True))
        if grandchildren:
            sub = build(child, None, opened)
            item.set_submenu(sub)
            if props.get("label") == open_label:
                opened.append((menu, item))
        menu.append(item)
    menu.show_all()
    return menu


def main():
    name, path, open_label, out = sys.argv[1:5]
    settings = Gtk.Settings.get_default()
    settings.set_property("gtk-menu-popup-delay", 0)
    window = Gtk.Window(title="tray")
    window.set_default_size(1, 1)
    window.move(0, 0)
    window.show_all()
    opened = []
    menu = build(layout(name, path), open_label, opened)
    menu.attach_to_widget(window, None)

    def popup():
        rect = Gdk.Rectangle()
        rect.x, rect.y, rect.width, rect.height = 20, 20, 1, 1
        menu.popup_at_rect(window.get_window(), rect, Gdk.Gravity.NORTH_WEST, Gdk.Gravity.NORTH_WEST, None)
        GLib.timeout_add(300, open_submenu)
        return False

    def open_submenu():
        for parent, item in opened:
            parent.select_item(item)
            item.get_submenu().popup_at_widget(item, Gdk.Gravity.NORTH_EAST, Gdk.Gravity.NORTH_WEST, None)
        GLib.timeout_add(500, shoot)
        return False

    def shoot():
        root = Gdk.get_default_root_window()
        w, h = 900, 520
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, w, h)
        pixbuf.savev(out, "png", [], [])
        Gtk.main_quit()
        return False

    GLib.idle_add(popup)
    Gtk.main()


if __name__ == "__main__":
    main()
