/*
 * Feeds an image file's bytes to a pixbuf loader while a signal handler checks the size found in
 * the header and raises a flag that ends the feeding, then hands the finished picture to the
 * caller.
 */
#include "icon_picture.hpp"

#include <algorithm>
#include <string>

namespace shell::gtk {

quill::Result<gobj_ptr<GdkPixbuf>> icon_picture(std::span<const std::uint8_t> bytes) {
    auto loader = adopt(gdk_pixbuf_loader_new());
    bool too_large = false;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer flag) {
                         // The limit itself passes: 1024 by 1024 is accepted, 1025 by 10 is
                         // refused.
                         if (w <= k_max_icon_side && h <= k_max_icon_side) return;
                         *static_cast<bool*>(flag) = true;
                         // A zero size makes the loaders stop before they
                         // make room for the pixels.
                         gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     &too_large);
    g_autoptr(GError) err = nullptr;
    bool ok = true;
    // In pieces, so that the rest is never fed once the header said no.
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0; ok && !too_large && at < bytes.size(); at += piece) {
        // The last piece is cut to what is left: 150000 bytes go in as 65536, 65536 and 18928.
        const std::size_t n = std::min(piece, bytes.size() - at);
        ok = gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, n, &err);
    }
    g_autoptr(GError) close_err = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &close_err);
    if (too_large)
        return quill::fail("the icon's picture is larger than " + std::to_string(k_max_icon_side) + " pixels a side");
    GdkPixbuf* p = ok && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    // A write error comes before a close error, being the earlier cause.
    const GError* why = err ? err : close_err;
    if (!p)
        return quill::fail(std::string("the icon is no image this system reads") +
                           (why ? ": " + std::string(why->message) : ""));
    // The loader owns the pixbuf and is released on return, so the caller needs a reference of its
    // own.
    return retain(p);
}

}  // namespace shell::gtk
