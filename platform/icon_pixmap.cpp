/*
 * Turns PNG bytes into a tightly packed ARGB buffer. The signature and the dimensions in the
 * header are checked by hand, then a gdk-pixbuf loader decodes the data, and the pixels are copied
 * out in a new channel order. A failure at any stage gives an empty result.
 */
#include "platform/icon_pixmap.h"

#include <cstdint>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace orb::platform {

namespace {
constexpr int kMaxSide = 1024;
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
}  // namespace

std::optional<IconPixmap> PixmapFromPng(const std::string& png) {
    if (png.size() < sizeof kPngSignature ||
        png.compare(0, sizeof kPngSignature, reinterpret_cast<const char*>(kPngSignature), sizeof kPngSignature) != 0)
        return std::nullopt;
    // The image header (IHDR) comes first: refuse oversized images before any pixel is allocated.
    if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) return std::nullopt;
    // Big-endian read: 00 00 01 00 gives 256. The casts to unsigned char stop bytes from 0x80 up
    // being sign-extended. Width is at 16 and height at 20, within the 24 bytes checked above.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{static_cast<unsigned char>(png[at])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) |
               std::uint32_t{static_cast<unsigned char>(png[at + 3])};
    };
    if (be32(16) == 0 || be32(20) == 0 || be32(16) > kMaxSide || be32(20) > kMaxSide) return std::nullopt;
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader) {
        g_clear_error(&error);
        return std::nullopt;
    }
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
    // The loader must be closed even after a failed write. It then gets no error pointer, because
    // error is already set and a GError may not be overwritten.
    bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    g_clear_error(&error);
    std::optional<IconPixmap> result;
    // The loader owns this pixbuf, so the loader is released only after the pixels are copied.
    GdkPixbuf* pixbuf = (written && closed) ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
        const int w = gdk_pixbuf_get_width(pixbuf);
        const int h = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        if (w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && channels == (alpha ? 4 : 3)) {
            const int stride = gdk_pixbuf_get_rowstride(pixbuf);
            const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
            IconPixmap out;
            out.width = w;
            out.height = h;
            out.argb.reserve(static_cast<std::size_t>(w) * h * 4);
            for (int y = 0; y < h; ++y) {
                // Rows may be padded, so each one starts at a multiple of the stride, not of w *
                // channels.
                const guchar* p = pixels + static_cast<std::size_t>(y) * stride;
                for (int x = 0; x < w; ++x, p += channels) {
                    // Without alpha, p[3] would already belong to the next pixel.
                    out.argb.push_back(static_cast<char>(alpha ? p[3] : 0xFF));
                    out.argb.push_back(static_cast<char>(p[0]));
                    out.argb.push_back(static_cast<char>(p[1]));
                    out.argb.push_back(static_cast<char>(p[2]));
                }
            }
            result = std::move(out);
        }
    }
    g_object_unref(loader);
    return result;
}

}  // namespace orb::platform
