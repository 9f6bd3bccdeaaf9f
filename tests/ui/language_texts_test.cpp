// The window's texts in every language of the table (resources/lang.xml in English and
// resources/lang/<code>.xml for the others): each has every key of the English table with the
// same printf placeholders in the same order, and every text draws in every font of the skins
// without a single unknown glyph (a box where a character should be).
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/lang_table.h"
#include "ui/toolkit/text_measure.h"

namespace orb::test {
namespace {

namespace fs = std::filesystem;

fs::path ResourceDir() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "resources"; }

fs::path LanguageFile(const std::string& code) {
    return code == "ENG" ? ResourceDir() / "lang.xml" : ResourceDir() / "lang" / (code + ".xml");
}

// key -> text, in file order.
std::vector<std::pair<std::string, std::string>> ReadTexts(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> out;
    pugi::xml_document doc;
    if (!doc.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8)) return out;
    for (pugi::xml_node item : doc.child("Lang").children("item")) out.emplace_back(item.attribute("name").value(), item.text().get());
    return out;
}

// The text as drawn: inline markup ({f 1}, {c #rrggbb}, {/f}, {/c}) is not text.
std::string WithoutMarkup(const std::string& text) { return std::regex_replace(text, std::regex(R"(\{/?[fc][^}]*\})"), ""); }

std::vector<std::string> Placeholders(const std::string& text) {
    std::vector<std::string> out;
    const std::regex ph(R"(%(02d|d|s))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ph); it != std::sregex_iterator(); ++it) out.push_back(it->str());
    return out;
}

// Every font the skins declare.
std::vector<ui::FontStyle> SkinFonts() {
    std::set<std::tuple<std::string, int, bool, bool>> seen;
    std::vector<ui::FontStyle> out;
    for (const char* skin : {"skin.xml", "privacybox.xml", "messagebox.xml"}) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file((ResourceDir() / "skin" / skin).c_str())) << skin;
        for (pugi::xml_node font : doc.child("Window").children("Font")) {
            ui::FontStyle f;
            f.family = font.attribute("name").value();
            f.size = font.attribute("size").as_int(12);
            f.bold = font.attribute("bold").as_bool();
            f.underline = font.attribute("underline").as_bool();
            if (seen.insert({f.family, f.size, f.bold, f.underline}).second) out.push_back(f);
        }
    }
    return out;
}

std::vector<std::string> Codes() {
    std::vector<std::string> out;
    const LanguageTable table(1033, 1033);
    for (const auto& language : table.Languages()) out.push_back(language.second);
    return out;
}

TEST(LanguageTexts, EveryLanguageHasEveryKeyWithTheSamePlaceholders) {
    const auto english = ReadTexts(LanguageFile("ENG"));
    ASSERT_FALSE(english.empty());
    for (const std::string& code : Codes()) {
        SCOPED_TRACE(code);
        const auto texts = ReadTexts(LanguageFile(code));
        ASSERT_EQ(texts.size(), english.size()) << LanguageFile(code);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i].first, english[i].first);
            EXPECT_EQ(Placeholders(texts[i].second), Placeholders(english[i].second)) << texts[i].first;
        }
        std::map<std::string, std::string> by_key(texts.begin(), texts.end());
        EXPECT_TRUE(by_key["text_direction"] == "ltr" || by_key["text_direction"] == "rtl");
        EXPECT_EQ(by_key["text_direction"] == "rtl", code == "ARA");
        EXPECT_NE(by_key["main_privacy_tip"].find("Kestrelvane"), std::string::npos) << "the brand word is replaced";
    }
}

TEST(LanguageTexts, EveryTextDrawsInEveryFontWithoutUnknownGlyphs) {
    const std::vector<ui::FontStyle> fonts = SkinFonts();
    ASSERT_FALSE(fonts.empty());
    for (const std::string& code : Codes()) {
        SCOPED_TRACE(code);
        const auto texts = ReadTexts(LanguageFile(code));
        std::string language;
        for (const auto& [key, text] : texts)
            if (key == "text_language") language = text;
        EXPECT_FALSE(language.empty());
        for (const auto& [key, text] : texts) {
            const std::string shown = WithoutMarkup(text);
            for (ui::FontStyle font : fonts) {
                font.language = language;  // as the window draws it
                EXPECT_EQ(ui::UnknownGlyphs(shown, font), 0)
                    << key << " in " << font.family << " " << font.size << (font.bold ? " bold" : "") << ": " << shown;
            }
        }
    }
    // The languages' own names, as the language box lists them.
    const LanguageTable table(1033, 1033);
    for (const auto& language : table.Languages())
        for (const ui::FontStyle& font : fonts) EXPECT_EQ(ui::UnknownGlyphs(language.first, font), 0) << language.first;
}

}  // namespace
}  // namespace orb::test
