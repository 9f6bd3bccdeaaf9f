/*
 * Paints a window's control tree onto a cairo context, reckoning in layout pixels. PaintControls
 * walks down from the root and paints a visible control before its children, so children and later
 * siblings land on top. Pictures are decoded once per name and scale into a process-wide cache,
 * which has no lock, and are drawn stretched or as nine slices; texts go through a Pango layout
 * built for each draw. PaintShadow stands apart and works in window coordinates, which include the
 * margin, so it has to be called before the caller translates to the client area.
 */
#include "ui/toolkit/gtk/gtk_painter.h"

#include <pango/pangocairo.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "ui/toolkit/controls.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/text_layout.h"
#include "ui/toolkit/web_browser.h"

namespace orb::ui {
namespace {

// A read position in PNG bytes owned by someone else; the string has to outlive the decoding.
struct PngReader {
    const std::string* bytes;
    std::size_t offset = 0;
};

// cairo expects exactly length bytes or an error, so a truncated picture ends as a read error
// instead of a short read.
cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    if (r->offset + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->bytes->data() + r->offset, length);
    r->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

using CacheKey = std::tuple<std::string, int, std::string, int>;

// Decoded pictures for the life of the process.
struct Surface {
    cairo_surface_t* s = nullptr;
    // Takes over the caller's reference, which the destructor gives back. Null is allowed and
    // stands for a picture that could not be loaded. Copies are deleted because two owners would
    // release the same surface twice.
    explicit Surface(cairo_surface_t* surface) : s(surface) {}
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
    ~Surface() {
        if (s) cairo_surface_destroy(s);
    }
};

// Looked up by references to the picture's names (std::less<>), so a draw copies no strings.
std::map<CacheKey, Surface, std::less<>>& Cache() {
    static std::map<CacheKey, Surface, std::less<>> cache;
    return cache;
}

// The decoded picture at the given device scale (its device scale set, so that its size in
// layout pixels is the 1x size); nullptr when absent or not a PNG.
cairo_surface_t* LoadSurface(const ImageRef& image, int scale) {
    auto it = Cache().find(std::tie(image.file, image.res_id, image.res_type, scale));
    // A hit may hold null: a missing or undecodable picture is remembered too, so it is not loaded
    // again at every draw.
    if (it != Cache().end()) return it->second.s;
    cairo_surface_t* surface = nullptr;
    int used_scale = 1;
    std::optional<std::string> bytes = LoadImageBytes(image, scale, "", &used_scale);
    if (bytes) {
        PngReader reader{&*bytes};
        surface = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
        // On failure cairo hands back an error surface, not null, so the status has to be asked;
        // the error surface is still released.
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            surface = nullptr;
        } else {
            // The scale of the bytes that were found counts here, not the one asked for. At device
            // scale 2 a bitmap 32 pixels wide measures 16 layout pixels.
            cairo_surface_set_device_scale(surface, used_scale, used_scale);
        }
    }
    // Surface can be neither copied nor moved, so it is built inside the map node. The pointer
    // returned is borrowed from the cache; callers must not destroy it.
    Cache().emplace(std::piecewise_construct, std::forward_as_tuple(image.file, image.res_id, image.res_type, scale),
                    std::forward_as_tuple(surface));
    return surface;
}

// The colour holds alpha in its top byte, then red, green and blue. 0x992F80ED therefore has alpha
// 0x99 / 255 = 0.6, which extra_alpha multiplies further.
void SetColor(cairo_t* cr, Argb c, double extra_alpha = 1.0) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          ((c >> 24) & 0xFF) / 255.0 * extra_alpha);
}

// Draws the part (sx, sy, sw, sh) of the picture (layout pixels) into (dx, dy, dw, dh).
void DrawPart(cairo_t* cr, cairo_surface_t* s, double sx, double sy, double sw, double sh, double dx, double dy, double dw,
              double dh, double alpha) {
    // Slices without area end here, which also keeps the divisions by sw and sh below from
    // dividing by zero.
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, dx, dy, dw, dh);
    // The paint below fills the whole clip, so the clip is what confines it to the target
    // rectangle. It is set before scaling, while units are still layout pixels.
    cairo_clip(cr);
    cairo_translate(cr, dx, dy);
    cairo_scale(cr, dw / sw, dh / sh);
    // After the scaling one unit is one source pixel, and the offset brings (sx, sy) to the
    // target's corner. A part 10 wide drawn 30 wide is scaled by 3, so its column 5 lands at dx +
    // 15.
    cairo_set_source_surface(cr, s, -sx, -sy);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Padding repeats the border pixels, so filtering at the picture's edge does not blend in
    // transparency.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
}

// A picture stretched over dest; the corner insets keep their size (9-slice).
void DrawImage(cairo_t* cr, const ImageRef& image, const Rect& dest, int scale, double alpha = 1.0) {
    if (image.Empty() || dest.Empty()) return;
    cairo_surface_t* s = LoadSurface(image, scale);
    if (!s) return;
    double sx_scale = 1, sy_scale = 1;
    cairo_surface_get_device_scale(s, &sx_scale, &sy_scale);
    // cairo reports the bitmap's own pixels; dividing by the device scale gives layout pixels, the
    // unit of source and corner.
    double iw = cairo_image_surface_get_width(s) / sx_scale;
    double ih = cairo_image_surface_get_height(s) / sy_scale;
    Rect src = image.source.Empty() ? Rect{0, 0, static_cast<int>(iw), static_cast<int>(ih)} : image.source;
    alpha *= image.fade / 255.0;
    const Rect& c = image.corner;
    if (c.left == 0 && c.top == 0 && c.right == 0 && c.bottom == 0) {
        DrawPart(cr, s, src.left, src.top, src.width(), src.height(), dest.left, dest.top, dest.width(), dest.height(), alpha);
        return;
    }
    // The cut lines of the nine slices. A source from 0 to 30 with insets of 10 is cut at 0, 10,
    // 20, 30; a target from 100 to 200 at 100, 110, 190, 200. The middle 10 stretch to 80 while
    // the corners stay 10.
    double sxs[4] = {double(src.left), double(src.left + c.left), double(src.right - c.right), double(src.right)};
    double sys[4] = {double(src.top), double(src.top + c.top), double(src.bottom - c.bottom), double(src.bottom)};
    double dxs[4] = {double(dest.left), double(dest.left + c.left), double(dest.right - c.right), double(dest.right)};
    double dys[4] = {double(dest.top), double(dest.top + c.top), double(dest.bottom - c.bottom), double(dest.bottom)};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            // An inset of zero gives a slice of no width or height, which DrawPart skips.
            DrawPart(cr, s, sxs[col], sys[row], sxs[col + 1] - sxs[col], sys[row + 1] - sys[row], dxs[col], dys[row],
                     dxs[col + 1] - dxs[col], dys[row + 1] - dys[row], alpha);
        }
    }
}

void DrawText(cairo_t* cr, const CPaintManagerUI& pm, const CControlUI& c, const std::string& text, Argb color, Rect r) {
    if (text.empty() || r.Empty()) return;
    if (auto pad = ParseRect(c.GetAttribute("textpadding"))) {
        r = {r.left + pad->left, r.top + pad->top, r.right - pad->right, r.bottom - pad->bottom};
    }
    // A right-to-left window reads from the right: its texts start at the right edge, and what
    // a user typed keeps its own direction.
    const bool rtl = pm.IsRightToLeft();
    const TextDirection direction = !rtl                                ? TextDirection::Natural
                                    : dynamic_cast<const CEditUI*>(&c) ? TextDirection::NaturalInRightToLeft
                                                                        : TextDirection::RightToLeft;
    PangoLayout* layout = NewTextLayout(text, pm.GetFont(c.GetFont()), direction);
    TextAlign text_align = c.GetTextAlign();
    if (rtl && text_align != TextAlign::Center) text_align = text_align == TextAlign::Left ? TextAlign::Right : TextAlign::Left;
    PangoAlignment align = text_align == TextAlign::Center  ? PANGO_ALIGN_CENTER
                           : text_align == TextAlign::Right ? PANGO_ALIGN_RIGHT
                                                            : PANGO_ALIGN_LEFT;
    pango_layout_set_alignment(layout, align);
    // Wrapped text breaks at the control's width; a single line is measured and drawn at its
    // own width, so a text wider than the control stays one line, centred like any other.
    if (c.IsWordBreak()) {
        // Pango measures in units of 1/PANGO_SCALE pixel, hence the factor.
        pango_layout_set_width(layout, r.width() * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    } else {
        // Without a width Pango has nothing to align a single line against, so the alignment is
        // worked out by hand as x below.
        pango_layout_set_width(layout, -1);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
    }
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    // One line is centred vertically; wrapped text starts at the top.
    double y = c.IsWordBreak() ? r.top : r.top + (r.height() - th) / 2.0;
    cairo_save(cr);
    cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    cairo_clip(cr);
    SetColor(cr, color, c.IsEnabled() ? 1.0 : 0.5);
    cairo_move_to(cr, r.left, y);
    if (!c.IsWordBreak()) {
        // Text wider than the control keeps its alignment inside the clip.
        double x = r.left;
        // A text 120 wide in a control 100 wide starts 10 left of it, so the clip cuts both ends
        // equally.
        if (align == PANGO_ALIGN_CENTER) x = r.left + (r.width() - tw) / 2.0;
        else if (align == PANGO_ALIGN_RIGHT) x = r.right - tw;
        cairo_move_to(cr, x, y);
    }
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

// Paints back to front: background colour, background picture, progress, the content of the first
// matching type, then the focus ring on top.
void PaintOne(cairo_t* cr, const CPaintManagerUI& pm, const CControlUI& c, int scale) {
    const Rect r = c.GetPos();
    // A colour whose alpha byte is zero counts as no background.
    if (c.GetBkColor() >> 24) {
        SetColor(cr, c.GetBkColor());
        cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
        cairo_fill(cr);
    }
    DrawImage(cr, c.GetBkImage(), r, scale);

    if (auto* bar = dynamic_cast<const CProgressUI*>(&c)) {
        int span = bar->GetMaxValue() - bar->GetMinValue();
        // Multiplying before dividing keeps the fraction: value 50 in a range of 0 to 200 on a bar
        // 300 wide gives 50 * 300 / 200 = 75. An empty range shows no progress.
        int done = span > 0 ? (bar->GetValue() - bar->GetMinValue()) * r.width() / span : 0;
        // A right-to-left window's bar fills from the right.
        const Rect fore = pm.IsRightToLeft() ? Rect{r.right - done, r.top, r.right, r.bottom} : Rect{r.left, r.top, r.left + done, r.bottom};
        if (!bar->GetForeImage().Empty()) {
            cairo_save(cr);
            cairo_rectangle(cr, fore.left, fore.top, fore.width(), fore.height());
            cairo_clip(cr);
            // The picture is laid out over the full bar and clipped, so progress uncovers it
            // instead of squeezing it.
            DrawImage(cr, bar->GetForeImage(), r, scale);
            cairo_restore(cr);
        } else if (done > 0) {
            SetColor(cr, bar->GetForeColor());
            cairo_rectangle(cr, fore.left, fore.top, fore.width(), fore.height());
            cairo_fill(cr);
        }
    }
    if (auto* box = dynamic_cast<const CCheckBoxUI*>(&c)) {
        const ImageRef& img = box->IsSelected() && !box->SelectedImage().Empty() ? box->SelectedImage() : box->StateImage();
        // The box picture sits at the left, square, centred vertically; the text follows it.
        int side = std::min(r.height(), 16);
        Rect square{r.left, r.top + (r.height() - side) / 2, r.left + side, r.top + (r.height() - side) / 2 + side};
        DrawImage(cr, img, square, scale, box->IsEnabled() ? 1.0 : 0.5);
        DrawText(cr, pm, c, c.GetText(), c.GetTextColor(), {square.right + 4, r.top, r.right, r.bottom});
    } else if (auto* button = dynamic_cast<const CButtonUI*>(&c)) {
        const ImageRef& img = button->StateImage();
        // Half opacity stands in for the disabled look when the skin names no picture for it.
        bool faded = !button->IsEnabled() && button->GetAttribute("disabledimage").empty();
        DrawImage(cr, img, r, scale, faded ? 0.5 : 1.0);
        DrawText(cr, pm, c, c.GetText(), c.GetTextColor(), r);
    } else if (auto* edit = dynamic_cast<const CEditUI*>(&c)) {
        Rect inner{r.left + 3, r.top, r.right - 3, r.bottom};
        if (c.GetText().empty()) DrawText(cr, pm, c, edit->GetPlaceholderText(), 0xFFA0A4A8, inner);
        else DrawText(cr, pm, c, c.GetText(), c.GetTextColor(), inner);
    } else if (dynamic_cast<const CComboUI*>(&c)) {
        // The 24 pixels kept free at the right hold the arrow, which is centred 14 from the edge.
        DrawText(cr, pm, c, c.GetText(), c.GetTextColor(), {r.left + 8, r.top, r.right - 24, r.bottom});
        SetColor(cr, 0xFF7A7B7F);
        double cx = r.right - 14, cy = r.top + r.height() / 2.0;
        cairo_move_to(cr, cx - 4, cy - 2);
        cairo_line_to(cr, cx, cy + 2);
        cairo_line_to(cr, cx + 4, cy - 2);
        cairo_set_line_width(cr, 1.3);
        cairo_stroke(cr);
    } else if (!dynamic_cast<const CWebBrowserUI*>(&c) && !dynamic_cast<const CContainerUI*>(&c)) {
        DrawText(cr, pm, c, c.GetText(), c.GetTextColor(), r);
    }
    if (pm.GetFocus() == &c) {
        cairo_save(cr);
        SetColor(cr, 0x992F80ED);
        cairo_set_line_width(cr, 1);
        double dash[] = {2, 2};
        cairo_set_dash(cr, dash, 2, 0);
        // The half-pixel shift puts the one-pixel line on pixel centres, so it stays sharp, and
        // the size less one keeps it inside the control.
        cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.width() - 1, r.height() - 1);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
}

// An invisible control hides its whole subtree, whatever the children's own visibility.
void PaintTree(cairo_t* cr, const CPaintManagerUI& pm, const CControlUI* c, int scale) {
    if (!c || !c->IsVisible()) return;
    PaintOne(cr, pm, *c, scale);
    auto* box = dynamic_cast<const CContainerUI*>(c);
    if (!box || dynamic_cast<const CComboUI*>(c)) return;  // a combo's items show in its list
    for (int i = 0; i < box->GetCount(); ++i) PaintTree(cr, pm, box->GetItemAt(i), scale);
}

}  // namespace

void PaintControls(cairo_t* cr, const CPaintManagerUI& pm, int scale) { PaintTree(cr, pm, pm.GetRoot(), scale); }

// Draws one-pixel rings from the outermost inwards, growing darker towards the client area.
void PaintShadow(cairo_t* cr, const ShadowStyle& shadow, Size client, int margin) {
    if (!shadow.show || margin <= 0) return;
    double base = shadow.darkness / 255.0;
    for (int i = margin; i >= 1; --i) {
        // With a margin of 10 the outermost ring (i = 10) has t = 0.1 and alpha base * 0.005; the
        // innermost (i = 1) has t = 1 and alpha base / 2.
        double t = 1.0 - static_cast<double>(i - 1) / margin;
        // The colour is made opaque first, so its own alpha byte does not count and darkness alone
        // sets the strength.
        SetColor(cr, shadow.color | 0xFF000000u, base * t * t / 2.0);
        double x = margin + shadow.offset.x - i, y = margin + shadow.offset.y - i;
        cairo_rectangle(cr, x, y, client.cx + 2.0 * i, client.cy + 2.0 * i);
        cairo_rectangle(cr, x + 1, y + 1, client.cx + 2.0 * i - 2, client.cy + 2.0 * i - 2);
        // Under the even-odd rule the inner rectangle cuts a hole in the outer, so each ring fills
        // just its own pixels and the alphas do not add up.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(cr);
    }
}

}  // namespace orb::ui
