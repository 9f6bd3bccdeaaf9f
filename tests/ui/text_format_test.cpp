/*
 * Checks how FormatLangText puts a list of typed values into the placeholders of a text. Values
 * are used in order, and a placeholder left without one becomes empty.
 */
#include "ui/text_format.h"

#include <gtest/gtest.h>

namespace orb::ui {
namespace {

TEST(FormatLangText, FillsTheTextsOfTheLanguageTable) {
    struct Case {
        const char* format;
        std::vector<FormatArg> args;
        const char* expected;
    };
    // Unsupported conversions stay as written and use up no value, so in the %n%x%p case the %s
    // still gets a. A width pads on the left: %5s turns ab into three blanks and ab.
    const Case cases[] = {
        {"Downloading (%02dm%02ds left)", {4LL, 7LL}, "Downloading (04m07s left)"},
        {"Downloading (%02dm%02ds left)", {12LL, 59LL}, "Downloading (12m59s left)"},
        {"%s is still installing,%d%s finished.", {std::string("Tevnook"), 42LL, std::string("%")},
         "Tevnook is still installing,42% finished."},
        {"%s is waiting......", {std::string("Tevnook")}, "Tevnook is waiting......"},
        {"100%% sure", {}, "100% sure"},
        // Placeholders without a value, and conversions that are not ours, read nothing.
        {"%s and %d", {}, " and "},
        {"%n%x%p %s", {std::string("a")}, "%n%x%p a"},
        {"tail %", {}, "tail %"},
        {"%5s|%-3d", {std::string("ab"), 1LL}, "   ab|%-3d"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatLangText(c.format, c.args), c.expected) << c.format;
}

}  // namespace
}  // namespace orb::ui
