#pragma once
// The pages' prefers-color-scheme follows the desktop: the desktop portal's
// "color-scheme" setting is read at start and followed while the program runs.

namespace ravu2::gtk {

// Starts following the setting (main thread; also before GTK is initialised,
// whose start-up then overlaps the portal's). Without a portal the GTK default stays.
void follow_desktop_color_scheme();

}  // namespace ravu2::gtk
