// The picture of an icon from the bytes of an image file (menu items and
// tray icons alike). An icon is small: a picture larger than
// k_max_icon_side pixels either way is refused as soon as its header is
// read, before its pixels take memory, so a small file that unpacks to
// gigabytes never does.
//
// Call it on the main thread (GDK).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "gobj.hpp"

namespace shell::gtk {

inline constexpr int k_max_icon_side = 1024;

quill::Result<gobj_ptr<GdkPixbuf>> icon_picture(std::span<const std::uint8_t> bytes);

}  // namespace shell::gtk
