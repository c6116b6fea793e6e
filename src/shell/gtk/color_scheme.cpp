#include "shell/gtk/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

namespace ravu2::gtk {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// 0: no preference, 1: prefer dark, 2: prefer light. The web views take the
// dark variant from GTK's preference. An answer that comes before GTK is up
// (the read starts before it) is applied from the main loop, which runs only
// once GTK is.
void apply_scheme(guint32 scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
        g_idle_add_once([](gpointer value) {
            if (gtk_settings_get_default() != nullptr) apply_scheme(GPOINTER_TO_UINT(value));
        }, GUINT_TO_POINTER(scheme));
        return;
    }
    // Setting the preference makes GTK load its theme again (about 17 ms of
    // the main thread at start-up), even to the value it already holds.
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    if ((dark != FALSE) != (scheme == 1))
        g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
    spdlog::debug("[shell] desktop color scheme {}", scheme);
}

void apply(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) apply_scheme(g_variant_get_uint32(v));
    g_variant_unref(v);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        spdlog::debug("[shell] no desktop color scheme: {}", error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    apply(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(value);
    g_variant_unref(value);
}

}  // namespace

void follow_desktop_color_scheme() {
    // Called first thing, before the application registers on the same bus
    // connection: the read has the bus start the portal (a fresh session has
    // none running yet) while GTK starts up, instead of GTK's own start-up
    // waiting for it. Nothing here waits on the portal; its answer is applied
    // when it comes, and the pages follow GTK's preference as it changes.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        spdlog::debug("[shell] no session bus for the color scheme: {}", error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
    g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_read, nullptr);
    // The connection stays for the life of the program.
}

}  // namespace ravu2::gtk
