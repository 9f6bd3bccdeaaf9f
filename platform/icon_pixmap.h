// Icon images as the desktop's item protocol carries them: ARGB32 pixels in network byte order.
#pragma once
#include <optional>
#include <string>

namespace orb::platform {

struct IconPixmap {
    int width = 0;
    int height = 0;
    std::string argb;  // width * height * 4 bytes: A, R, G, B per pixel, rows top to bottom
};

// Decodes PNG bytes (straight alpha kept; images without alpha get A = 255). Empty for data that
// is not a PNG image or is larger than 1024 x 1024.
std::optional<IconPixmap> PixmapFromPng(const std::string& png);

}  // namespace orb::platform
