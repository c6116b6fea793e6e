#include "shell/gtk/window_icon.hpp"

#include <gtk/gtk.h>

namespace ravu2::gtk {

void install_default_window_icon() {
    // The pixels are static: the image borrows them and frees nothing.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
}

}  // namespace ravu2::gtk
