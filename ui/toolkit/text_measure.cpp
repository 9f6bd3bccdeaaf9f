#include "ui/toolkit/text_measure.h"

#include <pango/pangocairo.h>

#include <mutex>

#include "ui/toolkit/text_layout.h"

namespace orb::ui {
namespace {

// The fonts that come with the setup (fonts-dejavu-core, fonts-noto-core, fonts-noto-cjk): every
// family of the skin falls back through them, Latin, Greek and Cyrillic first, then one family
// per script of the window's languages, so a machine without the skin's family measures and
// draws like every other and no text of the table shows as empty boxes.
constexpr const char* kFallbackFamilies =
    "DejaVu Sans,Noto Sans,Noto Sans Arabic,Noto Sans Devanagari,Noto Sans Bengali,Noto Sans Telugu,Noto Sans Tamil";

// The CJK families, the language's own region first: Han characters take its forms.
std::string CjkFamilies(std::string_view language) {
    auto starts = [&](std::string_view prefix) { return language.substr(0, prefix.size()) == prefix; };
    const char* first = starts("zh-TW") || starts("zh-HK") || starts("zh-Hant") ? "Noto Sans CJK TC"
                        : starts("zh")                                         ? "Noto Sans CJK SC"
                        : starts("ko")                                         ? "Noto Sans CJK KR"
                                                                               : "Noto Sans CJK JP";
    std::string list = first;
    for (const char* family : {"Noto Sans CJK JP", "Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Sans CJK KR"})
        if (std::string_view(family) != first) list += std::string(",") + family;
    return list;
}

std::mutex g_mutex;

// A font map and context of our own: independent of the display's resolution and font
// options, the same whether GTK is running or not; one for each base direction.
PangoContext* NewContext(PangoDirection base) {
    static PangoFontMap* map = [] {
        PangoFontMap* m = pango_cairo_font_map_new();
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(m), 96.0);
        return m;
    }();
    PangoContext* c = pango_font_map_create_context(map);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(c, FALSE);
    pango_context_set_base_dir(c, base);
    return c;
}

PangoContext* Context(bool right_to_left) {
    static PangoContext* ltr = NewContext(PANGO_DIRECTION_LTR);
    static PangoContext* rtl = NewContext(PANGO_DIRECTION_RTL);
    return right_to_left ? rtl : ltr;
}

PangoFontDescription* NewFontDescription(const FontStyle& font) {
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, FontFamilyList(font.family, font.language).c_str());
    pango_font_description_set_absolute_size(desc, (font.size > 0 ? font.size : 12) * PANGO_SCALE);
    pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return desc;
}

}  // namespace

std::string FontFamilyList(std::string_view skin_family, std::string_view language) {
    std::string list(skin_family);
    const std::string fallback = std::string(kFallbackFamilies) + "," + CjkFamilies(language);
    if (list.empty()) return fallback;
    return list + "," + fallback;
}

PangoLayout* NewTextLayout(std::string_view text, const FontStyle& font, TextDirection direction) {
    std::lock_guard<std::mutex> lock(g_mutex);
    PangoLayout* layout = pango_layout_new(Context(direction != TextDirection::Natural));
    // A right-to-left window's own texts all read right to left, whatever letter comes first
    // (a text that starts with the brand word too).
    if (direction == TextDirection::RightToLeft) pango_layout_set_auto_dir(layout, FALSE);
    PangoFontDescription* desc = NewFontDescription(font);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    if (font.underline || !font.language.empty()) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (font.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (!font.language.empty())
            pango_attr_list_insert(attrs, pango_attr_language_new(pango_language_from_string(font.language.c_str())));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    return layout;
}

Size MeasureText(std::string_view text, const FontStyle& font) {
    if (text.empty()) return {0, 0};
    PangoLayout* layout = NewTextLayout(text, font);
    int w = 0, h = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        pango_layout_get_pixel_size(layout, &w, &h);
        g_object_unref(layout);
    }
    return {w, h};
}

int UnknownGlyphs(std::string_view text, const FontStyle& font) {
    if (text.empty()) return 0;
    PangoLayout* layout = NewTextLayout(text, font);
    std::lock_guard<std::mutex> lock(g_mutex);
    const int unknown = pango_layout_get_unknown_glyphs_count(layout);
    g_object_unref(layout);
    return unknown;
}

}  // namespace orb::ui
