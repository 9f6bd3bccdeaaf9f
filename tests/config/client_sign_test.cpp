/*
 * Checks how the client sign is found or created and how a channel is recorded, with the registry
 * as the only store. A stored sign is taken from the first place that has one, while a new one is
 * written to two machine keys so that later calls return the same value. Each test, and each
 * lookup case, creates its own TempTree and counts on finding no values from an earlier one.
 */
#include "config/client_sign.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/registry.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

using platform::RegRoot;
using platform::Registry;
using platform::RegView;

const char* kDepot = "Software\\Kestrelvane\\Kestrelvane Wicket Depot\\";
const char* kComponent = "Software\\Kestrelvane\\PIM\\";

// The form is a lower-case version 4 UUID in braces with a G before the closing brace. That makes
// 39 characters: 36 for the UUID, two braces and the G.
bool IsSignForm(const std::string& s) {
    static const std::regex form("\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}G\\}");
    return s.size() == 39 && std::regex_match(s, form);
}

TEST(ClientSign, NewSignHasTheFormAndIsStoredUnderBothMachineKeys) {
    test::TempTree tree;
    std::string sign = GetClientSign("Kestrelvane");
    EXPECT_TRUE(IsSignForm(sign)) << sign;
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kDepot, "ClientSign", RegView::View32), sign);
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kComponent, "ClientSign", RegView::View32), sign);
    EXPECT_EQ(GetClientSign("Kestrelvane"), sign) << "the second call reads what the first wrote";
}

TEST(ClientSign, GeneratorFillsTemplateFromNibbles) {
    // Seeds that make every nibble known: check template positions and the y digit.
    std::uint8_t zero[16] = {};
    std::string s = MakeClientSign(zero);
    // With every nibble zero only the fixed parts remain: the 4 that opens the third group, and
    // the first digit of the fourth, which must be 8, 9, a or b and becomes 8 for a zero nibble.
    EXPECT_EQ(s, "{00000000-0000-4000-8000-000000000000G}");
    std::uint8_t seed[16];
    // Gives sixteen different bytes; the last is 15 * 17 + 3 = 258, which the cast wraps to 2.
    for (int i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(i * 17 + 3);
    std::string a = MakeClientSign(seed), b = MakeClientSign(seed);
    EXPECT_EQ(a, b) << "same seed, same sign";
    EXPECT_TRUE(IsSignForm(a)) << a;
    // Flipping a single bit of the seed must show in the sign, so the template may not swallow it.
    seed[0] ^= 1;
    EXPECT_NE(MakeClientSign(seed), a);
}

// The order is user key, machine depot key, component key. Values such as "{user}" lack the sign
// form and still come back unchanged, so a stored sign is not checked for its form.
TEST(ClientSign, LookupOrder) {
    struct Case {
        const char* name;
        bool in_user, in_machine_depot, in_component;
        const char* expected;
    } cases[] = {
        {"user only", true, false, false, "{user}"},
        {"user wins", true, true, true, "{user}"},
        {"machine depot before component", false, true, true, "{depot}"},
        {"component only", false, false, true, "{component}"},
    };
    for (const Case& c : cases) {
        // A new tree for each case keeps the values of the previous one from being found.
        test::TempTree tree;
        if (c.in_user) Registry::SetString(RegRoot::CurrentUser, kDepot, "ClientSign", "{user}");
        if (c.in_machine_depot)
            Registry::SetString(RegRoot::LocalMachine, kDepot, "ClientSign", "{depot}", RegView::View32);
        if (c.in_component)
            Registry::SetString(RegRoot::LocalMachine, kComponent, "ClientSign", "{component}", RegView::View32);
        EXPECT_EQ(GetClientSign("Kestrelvane"), c.expected) << c.name;
        // Nothing is written when a sign was found.
        EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kDepot, "ClientSign", RegView::View32).has_value(),
                  c.in_machine_depot)
            << c.name;
    }
}

// An empty stored value counts as no sign at all, so a new one is made instead of returning "".
TEST(ClientSign, EmptyComponentValueMakesANewSign) {
    test::TempTree tree;
    Registry::SetString(RegRoot::LocalMachine, kComponent, "ClientSign", "", RegView::View32);
    std::string s = GetClientSign("Kestrelvane");
    EXPECT_TRUE(IsSignForm(s));
}

// The default channel is set once and stays "web", while the value named after the application
// follows the latest call and becomes "store".
TEST(Channel, FirstChannelStaysDefaultLatestPerApplication) {
    test::TempTree tree;
    EXPECT_EQ(ReadDefaultChannel(), "");
    RegisterChannel("kvsample", "web", "1234");
    RegisterChannel("kvsample", "store", "1234");
    EXPECT_EQ(ReadDefaultChannel(), "web");
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\PimCX\\", "kvsample", RegView::View32), "store");
}

// Without an application ID the product ID serves as the value name, so the channel is not lost.
TEST(Channel, EmptyApplicationIdNamesTheValueAfterTheProduct) {
    test::TempTree tree;
    RegisterChannel("", "web", "1234");
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\PimCX\\", "1234", RegView::View32), "web");
}

}  // namespace
}  // namespace orb
