// Plain value types of the window toolkit: points, sizes, rectangles, colours and the numbers
// that travel with window messages. Header only; no dependencies.
#pragma once
#include <cstdint>

namespace orb::ui {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int cx = 0;
    int cy = 0;
    bool operator==(const Size&) const = default;
};

// left, top inclusive; right, bottom exclusive.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool Contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    bool Empty() const { return right <= left || bottom <= top; }
    Rect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
    bool operator==(const Rect&) const = default;
};

// 0xAARRGGBB. A colour written "#RRGGBB" in the skin is opaque (alpha 0xFF).
using Argb = std::uint32_t;

// Window message numbers and their two arguments. Custom messages keep the numbers their
// windows define (0x8000 and above); the toolkit's own are listed in messages.h.
using MsgId = std::uint32_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// The 32-bit id of a native window (0 = none). Other processes reach the window with it
// through its window channel.
using WindowId = std::uint32_t;

}  // namespace orb::ui
