#pragma once
// The default icon of every window of the program: 32 x 32 RGBA pixels, row by
// row from the top (resources/window-icon.rgba, embedded at build time).

#include <array>

namespace ravu2::gtk {

inline constexpr int kWindowIconSize = 32;
extern const std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> kWindowIconRgba;

// Makes the embedded image the default icon of every window created afterwards.
void install_default_window_icon();

}  // namespace ravu2::gtk
