/*
 * Checks the static Settings store: reading flat XML values, splitting comma lists, and loading
 * itself from the resource table when a value is first asked for. Settings and Resources both hold
 * process-wide state, so the fixture resets the two around each test. A test either hands XML to
 * LoadFromXml or installs a table and lets Settings::Get pull the document in. The last test
 * compares the generated table with the XML files in the source tree, so those files must be
 * present at run time.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/resources.h"
#include "resources/compiled_resources.h"

namespace orb {
namespace {

using platform::ResourceEntry;
using platform::Resources;

class SettingsTest : public ::testing::Test {
protected:
    // Clearing on entry as well as in TearDown keeps a table or document left by another test in
    // the same process from answering a lookup here.
    void SetUp() override {
        Resources::Reset();
        Settings::Reset();
    }
    void TearDown() override {
        Resources::Reset();
        Settings::Reset();
    }
};

TEST_F(SettingsTest, ValuesOfTheDocument) {
    ASSERT_TRUE(Settings::LoadFromXml(
        "<?xml version=\"1.0\"?>\n<settings>\n"
        "  <!-- comment -->\n"
        "  <platform_api_base>http://127.0.0.1:18480/</platform_api_base>\n"
        "  <empty></empty>\n"
        "  <self_closed/>\n"
        "  <padded>\n    value with inner space  \n  </padded>\n"
        "  <entity>a&amp;b&lt;c</entity>\n"
        "  <cdata><![CDATA[x<y>&z]]></cdata>\n"
        "  <twice>first</twice><twice>second</twice>\n"
        "  <nested><inner>deep</inner></nested>\n"
        "  <utf8>Kestrelvane \xc3\xa9t\xc3\xa9</utf8>\n"
        "</settings>\n"));
    struct Case {
        const char* name;
        const char* value;
    };
    // An absent name and an empty element both read as an empty string, so a caller of Get cannot
    // tell them apart. "padded" loses the whitespace around its text but keeps the spaces between
    // words, and of the two "twice" elements the first wins.
    const Case cases[] = {
        {"platform_api_base", "http://127.0.0.1:18480/"},
        {"empty", ""},
        {"self_closed", ""},
        {"padded", "value with inner space"},
        {"entity", "a&b<c"},
        {"cdata", "x<y>&z"},
        {"twice", "first"},
        {"nested", ""},  // only flat values count
        {"inner", ""},
        {"utf8", "Kestrelvane \xc3\xa9t\xc3\xa9"},
        {"absent", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Settings::Get(c.name), c.value) << c.name;
}

// A failed load must leave the earlier document in place, so "key" is checked again after each bad
// text. "<Settings>" is refused because the root name is compared with case.
TEST_F(SettingsTest, RejectedDocumentsKeepThePreviousValues) {
    ASSERT_TRUE(Settings::LoadFromXml("<settings><key>kept</key></settings>"));
    const char* bad[] = {
        "",
        "not xml at all",
        "<settings><key>unclosed</settings>",
        "<Settings><key>x</key></Settings>",
        "<config><key>x</key></config>",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(Settings::LoadFromXml(text)) << text;
        EXPECT_EQ(Settings::Get("key"), "kept") << text;
    }
    // An empty root is still a valid document: it replaces the whole set, so the old "key"
    // disappears instead of being merged.
    ASSERT_TRUE(Settings::LoadFromXml("<settings/>"));
    EXPECT_EQ(Settings::Get("key"), "");
}

// Empty pieces are dropped after trimming. The "keys" text splits into five pieces, of which the
// one inside the double comma and the one after the last comma are empty, leaving three.
TEST_F(SettingsTest, ListsAreSplitAtCommasAndTrimmed) {
    ASSERT_TRUE(Settings::LoadFromXml(
        "<settings><keys> a.pem , b.pem,,c.pem ,</keys><one>only</one><blank> , ,</blank><none/></settings>"));
    EXPECT_EQ(Settings::GetList("keys"), (std::vector<std::string>{"a.pem", "b.pem", "c.pem"}));
    EXPECT_EQ(Settings::GetList("one"), (std::vector<std::string>{"only"}));
    EXPECT_TRUE(Settings::GetList("blank").empty());
    EXPECT_TRUE(Settings::GetList("none").empty());
    EXPECT_TRUE(Settings::GetList("absent").empty());
}

TEST_F(SettingsTest, LoadsTheSettingsResourceOnFirstUse) {
    static const unsigned char kFirst[] = "<settings><host>first.example</host></settings>";
    static const unsigned char kSecond[] = "<settings><host>second.example</host></settings>";
    // Settings reads the entry of type "XML" with id 200. The size leaves out the literal's
    // terminating zero, so the document ends at its closing tag.
    static const ResourceEntry kTableA[] = {{"XML", 200, kFirst, sizeof kFirst - 1}};
    static const ResourceEntry kTableB[] = {{"XML", 200, kSecond, sizeof kSecond - 1}};

    // No resource yet: nothing, and the resource is looked for again later.
    EXPECT_EQ(Settings::Get("host"), "");
    Resources::SetCompiledTable(kTableA, 1);
    EXPECT_EQ(Settings::Get("host"), "first.example");

    // Once loaded, the values stay until Reset.
    Resources::SetCompiledTable(kTableB, 1);
    EXPECT_EQ(Settings::Get("host"), "first.example");
    Settings::Reset();
    EXPECT_EQ(Settings::Get("host"), "second.example");
}

TEST_F(SettingsTest, MalformedSettingsResourceGivesNoValues) {
    static const unsigned char kBroken[] = "<settings><host>x</settings>";
    static const ResourceEntry kTable[] = {{"XML", 200, kBroken, sizeof kBroken - 1}};
    Resources::SetCompiledTable(kTable, 1);
    EXPECT_EQ(Settings::Get("host"), "");
}

// The generated table embeds the files of resources/ byte for byte.
TEST_F(SettingsTest, CompiledResourcesMatchTheirSourceFiles) {
    // Three parent steps drop the file name, then app, then tests, which leaves the source root.
    // If __FILE__ is a relative path, the test has to run from the directory it is relative to.
    std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    InstallCompiledResources();
    struct Case {
        const char* file;
        int id;
    };
    for (const Case& c : {Case{"product.xml", 106}, Case{"lang.xml", 131}, Case{"settings.xml", 200}}) {
        std::ifstream in(root / "resources" / c.file, std::ios::binary);
        ASSERT_TRUE(in) << c.file;
        std::stringstream ss;
        ss << in.rdbuf();
        auto found = Resources::Find("XML", c.id);
        ASSERT_TRUE(found) << c.file;
        EXPECT_EQ(std::string(*found), ss.str()) << c.file;
    }
    // SetUp cleared Settings, so this Get loads from the table just installed and shows that the
    // real settings.xml parses.
    EXPECT_FALSE(Settings::Get("platform_api_base").empty());
}

}  // namespace
}  // namespace orb
