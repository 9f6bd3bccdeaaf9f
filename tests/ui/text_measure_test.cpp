// Text measurement: the skin's family falls back to the one font the setup installs, so the
// numbers are the same on every machine (the window layouts and the message box height are
// computed from them). The same numbers with a display are checked in gtk_backend_test.
#include <gtest/gtest.h>

#include "ui/toolkit/text_measure.h"

namespace orb::ui {
namespace {

TEST(TextMeasureTest, EmptyTextMeasuresZero) {
    EXPECT_EQ(MeasureText("", FontStyle{}), (Size{0, 0}));
}

// Widths and heights of DejaVu Sans (fonts-dejavu-core) at the skin's sizes, one line each.
TEST(TextMeasureTest, PinnedWidthsOfTheSkinFonts) {
    struct Case {
        FontStyle font;
        const char* text;
        Size size;
    };
    const FontStyle regular12{"Segoe UI", 12}, bold15{"Segoe UI", 15, true}, underlined12{"Segoe UI", 12, false, true},
        regular14{"Segoe UI", 14}, bold18{"Segoe UI", 18, true};
    const Case cases[] = {
        {regular12, "Install", {37, 14}},
        {regular12, "I have read and agree to the", {172, 14}},
        {regular12, "Load product xml error.", {141, 14}},
        {bold15, "Install", {53, 18}},
        {bold15, "I have read and agree to the", {242, 18}},
        {underlined12, "Privacy Policy", {82, 14}},  // underline adds no width
        {regular14, "and", {27, 17}},
        {regular14, "EULA", {37, 17}},
        {bold18, "Privacy Policy", {142, 21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " @" + std::to_string(c.font.size));
        EXPECT_EQ(MeasureText(c.text, c.font), c.size);
    }
}

TEST(TextMeasureTest, UnknownFamiliesFallBackToTheShippedFont) {
    for (const char* text : {"Install", "Ünïcødé déjà vu", "12:34 — 56%"}) {
        SCOPED_TRACE(text);
        Size shipped = MeasureText(text, {"DejaVu Sans", 12});
        EXPECT_EQ(MeasureText(text, {"NoSuchFamily", 12}), shipped);
        EXPECT_EQ(MeasureText(text, {"", 12}), shipped);
    }
    EXPECT_EQ(FontFamilyList("Segoe UI").rfind("Segoe UI,DejaVu Sans,", 0), 0u);
    EXPECT_EQ(FontFamilyList("").rfind("DejaVu Sans,", 0), 0u);
}

TEST(TextMeasureTest, TheTextsLanguagePutsItsRegionsHanFontFirst) {
    const struct {
        const char* language;
        const char* first;
    } cases[] = {
        {"", "Noto Sans CJK JP"},       {"ja", "Noto Sans CJK JP"}, {"zh-CN", "Noto Sans CJK SC"},
        {"zh-TW", "Noto Sans CJK TC"}, {"ko", "Noto Sans CJK KR"}, {"de", "Noto Sans CJK JP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const std::string list = FontFamilyList("Segoe UI", c.language);
        const std::size_t cjk = list.find("Noto Sans CJK");
        ASSERT_NE(cjk, std::string::npos);
        EXPECT_EQ(list.substr(cjk, std::string(c.first).size()), c.first);
        for (const char* family : {"Noto Sans CJK JP", "Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Sans CJK KR"})
            EXPECT_NE(list.find(family), std::string::npos) << family;
    }
}

TEST(TextMeasureTest, OneLineGrowsWithTheText) {
    FontStyle f{"Segoe UI", 14};
    Size one = MeasureText("word", f);
    Size two = MeasureText("word word", f);
    EXPECT_GT(two.cx, one.cx);
    EXPECT_EQ(two.cy, one.cy);
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "word ";
    EXPECT_EQ(MeasureText(long_text, f).cy, one.cy);  // never wrapped
    EXPECT_GT(MeasureText(long_text, f).cx, 1000);
}

}  // namespace
}  // namespace orb::ui
