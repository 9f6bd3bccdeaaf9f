/*
 * Checks the table of interface texts and the choice of the interface language. loadLangXML takes
 * the XML resource numbered 131 from the process-wide resource table, puts the brand word into the
 * texts and stores them by name for GetText and GetTextOrEmpty. Apart from that, the constructor
 * chooses a language from the user's locale number, and language names are mapped to short codes.
 * A resource must be installed before a table is loaded. The language tests need none, but some of
 * them read the log to see how the choice was made.
 */
#include "app/lang_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/log.h"
#include "platform/resources.h"
#include "resources/compiled_resources.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

// The two names look the same on screen but differ in the first letter, Latin P against Cyrillic
// U+0420. The language list uses the Latin form, so only that one is recognised; the escapes keep
// the difference visible here.
const std::string kRussianLatinP = "P\u0443\u0441\u0441\u043a\u0438\u0439";
const std::string kRussianCyrillicEr = "\u0420\u0443\u0441\u0441\u043a\u0438\u0439";

class LangTableTest : public ::testing::Test {
protected:
    // The resource table is global state, so it is emptied on both sides of a test: what an
    // earlier test installed can't leak in, and no pointer into this fixture stays behind.
    void SetUp() override { platform::Resources::Reset(); }
    void TearDown() override { platform::Resources::Reset(); }

    // Installs one "XML" 131 resource with the given bytes (kept alive by the fixture).
    void InstallLangResource(const std::string& xml) {
        // The entry holds a raw pointer into bytes_, so the text is copied first and the entry
        // built after it. A second call may move the buffer, which is why the entry is rebuilt
        // each time.
        bytes_ = xml;
        entry_ = {"XML", 131, reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()};
        platform::Resources::SetCompiledTable(&entry_, 1);
    }

    std::string bytes_;
    platform::ResourceEntry entry_{};
};

TEST_F(LangTableTest, ShippedTextsLoadExactly) {
    InstallCompiledResources();
    LanguageTable table(1033, 1033);
    ASSERT_TRUE(table.loadLangXML("Kestrelvane"));
    // This is an exact count, so adding or removing a shipped text means changing it here.
    EXPECT_EQ(table.Texts().size(), 82u);
    struct Case {
        const char* key;
        const char* text;
    };
    // Format marks such as %02d and layout tags such as {f 1} must come through untouched, as the
    // table only stores them.
    const Case cases[] = {
        {"errmsg_md5", "File download or verify failed, please download the setup file again!"},
        {"Lbl_Check", "By clicking \"Install\", you agree to the "},
        {"tipmsg_licenseaccept",
         "Are you sure to refuse the Privacy Policy & License Agreement? If so, the installation will be stopped."},
        {"Lbl_Install_Tev", "{f 1}{c #7a7b7f}Agree to install Kestrelvane Tevnook{/c}{/f}"},
        {"wait_for_time_tip", "(It is expected to wait for %02dm %02ds.)"},
        {"confirm_stop_download?", "Downloading, confirm to stop downloading?"},
        {"TrayIconTip2", "%s is still installing,%d%s finished."},
        {"main_privacy_tip", "I have read and agree to the Kestrelvane"},
        {"Btn_Browse", "Choose a folder"},
        {"text_direction", "ltr"},
        {"text_language", "en"},
        {"download_waiting_host", "Downloading (waiting for the download host)"},
    };
    for (const auto& c : cases) EXPECT_EQ(table.GetText(c.key), c.text) << c.key;
}

TEST_F(LangTableTest, MissingOrEmptyTextAnswersTheKey) {
    InstallCompiledResources();
    LanguageTable table(1033, 1033);
    ASSERT_TRUE(table.loadLangXML("Kestrelvane"));
    struct Case {
        const char* key;
        const char* text;
        const char* or_empty;
    };
    // GetText falls back to the key itself, so a gap shows up as a readable name, while
    // GetTextOrEmpty lets a caller notice it. For the empty key both give an empty string, because
    // the fallback is the key.
    const Case cases[] = {
        {"privacy_wnd_tip_tail", "privacy_wnd_tip_tail", ""},
        {"main_privacy_tip_tail", "main_privacy_tip_tail", ""},
        {"no_such_key", "no_such_key", ""},
        {"btn_install", "btn_install", ""},  // keys are case-sensitive
        {"Btn_Install", "Install", "Install"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.GetText(c.key), c.text) << c.key;
        EXPECT_EQ(table.GetTextOrEmpty(c.key), c.or_empty) << c.key;
    }
}

TEST_F(LangTableTest, BrandWordReplacesKestrelvane) {
    struct Case {
        std::string brand;
        std::string word;  // what stands where the shipped texts say "Kestrelvane"
    };
    // The brand is compared with the maker's word without regard to case, and on a match the
    // shipped spelling stays: "KESTRELVANE" still gives "Kestrelvane". Another brand goes in
    // exactly as passed. "KestrelvaneX" contains the searched word, so the replacement must go on
    // behind the inserted text, or it would find its own output again.
    const Case cases[] = {
        {"Kestrelvane", "Kestrelvane"},
        {"KESTRELVANE", "Kestrelvane"},
        {"kestrelVANE", "Kestrelvane"},
        {"", "Kestrelvane"},  // no brand: the maker's own word stays
        {"Acme", "Acme"},
        {"acme soft", "acme soft"},
        {"KestrelvaneX", "KestrelvaneX"},  // contains the word itself
        {"Kestrelvan", "Kestrelvan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brand);
        platform::Resources::Reset();
        InstallCompiledResources();
        LanguageTable table(1033, 1033);
        ASSERT_TRUE(table.loadLangXML(c.brand));
        EXPECT_EQ(table.GetText("privacy_wnd_tip"),
                  "To protect your interests and rights, please read and agree to the " + c.word);
        EXPECT_EQ(table.GetText("main_privacy_tip"), "I have read and agree to the " + c.word);
        EXPECT_EQ(table.GetText("Lbl_Install_Tev"), "{f 1}{c #7a7b7f}Agree to install " + c.word + " Tevnook{/c}{/f}");
        // A text without the maker's word must not change, whatever the brand.
        EXPECT_EQ(table.GetText("errmsg_connect"), "Network error, please check and retry.");
    }
}

TEST_F(LangTableTest, ResourceItemsBareAmpersandAndDuplicates) {
    // The first item has a bare ampersand, which strict XML forbids, and it must load all the
    // same. An entity such as &amp; still has to be decoded, so the two forms can't be handled by
    // escaping every ampersand.
    InstallLangResource(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Lang>\n"
        "  <item name=\"raw\">Privacy Policy & License Agreement</item>\n"
        "  <item name=\"escaped\">A &amp; B &lt;c&gt;</item>\n"
        "  <item name=\"dup\">first</item>\n"
        "  <item name=\"empty\"/>\n"
        "  <item name=\"blank\">   </item>\n"
        "  <item name=\"tab\">\t</item>\n"
        "  <item name=\"cdata\"><![CDATA[<b>kestrelvane & Kestrelvane</b>]]></item>\n"
        "  <item name=\"unicode\">日本語 Kestrelvane Kestrelvane</item>\n"
        "  <note name=\"ignored\">not an item</note>\n"
        "  <item name=\"dup\">second</item>\n"
        "</Lang>\n");
    LanguageTable table(1033, 1033);
    ASSERT_TRUE(table.loadLangXML("Brand"));
    // There are nine item elements, but "dup" appears twice and the later one replaces the first,
    // which leaves eight. The empty item is counted and the note is not.
    EXPECT_EQ(table.Texts().size(), 8u);
    EXPECT_EQ(table.GetTextOrEmpty("blank"), "   ");  // white space is a text as it stands
    EXPECT_EQ(table.GetText("tab"), "\t");
    EXPECT_EQ(table.GetText("raw"), "Privacy Policy & License Agreement");
    EXPECT_EQ(table.GetText("escaped"), "A & B <c>");
    EXPECT_EQ(table.GetText("dup"), "second");
    // GetText would answer "empty" here, the key, and so hide what is stored.
    EXPECT_EQ(table.GetTextOrEmpty("empty"), "");
    // The replacement in the text is case-sensitive, unlike the comparison of the brand: the
    // lower-case word stays and only the capitalised one changes.
    EXPECT_EQ(table.GetText("cdata"), "<b>kestrelvane & Brand</b>");
    EXPECT_EQ(table.GetText("unicode"), "日本語 Brand Brand");
    EXPECT_EQ(table.GetText("ignored"), "ignored");
}

TEST_F(LangTableTest, LoadFailures) {
    struct Case {
        const char* name;
        bool install;
        std::string xml;
        bool loads;
    };
    // Well-formed XML is not enough, as the root must be Lang. A Lang element without items is a
    // success with an empty table, so a true result doesn't promise any texts.
    const std::vector<Case> cases = {
        {"missing resource", false, "", false},
        {"empty resource", true, "", false},
        {"not XML", true, "just text", false},
        {"unclosed element", true, "<Lang><item name=\"a\">x</Lang>", false},
        {"other root", true, "<Texts><item name=\"a\">x</item></Texts>", false},
        {"Lang without items", true, "<Lang/>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Resources::Reset();
        // The missing resource leaves the table as Reset made it, whereas the empty one installs
        // an entry of size 0; the two are separate paths to the same failure.
        if (c.install) InstallLangResource(c.xml);
        LanguageTable table(1033, 1033);
        EXPECT_EQ(table.loadLangXML("Kestrelvane"), c.loads);
        EXPECT_TRUE(table.Texts().empty());
    }
}

TEST_F(LangTableTest, LanguageListAndCodes) {
    LanguageTable table(1033, 1033);
    EXPECT_EQ(table.CurrentLanguage(), "English");
    const auto& list = table.Languages();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front(), (LanguageTable::Language{"English", "ENG"}));
    EXPECT_EQ(list[7], (LanguageTable::Language{kRussianLatinP, "RUS"}));
    EXPECT_EQ(list.back(), (LanguageTable::Language{"मराठी", "INDMR"}));
    // This compares one byte: in UTF-8 the Cyrillic letter would start with 0xD0, not with 'P'.
    EXPECT_EQ(list[7].first[0], 'P');

    struct Case {
        std::string name;
        const char* code;
    };
    // Names must match byte for byte. A lower-case first letter or a trailing space is enough to
    // miss, and each miss gives ENG.
    const Case cases[] = {
        {kRussianLatinP, "RUS"},
        {kRussianCyrillicEr, "ENG"},
        {"", "ENG"},
        {"Deutsch", "DEU"},
        {"deutsch", "ENG"},
        {"Deutsch ", "ENG"},
        {"Français", "FRA"},
        {"中文繁體", "CHA"},
        {"中文简体", "CHS"},
        {"Bahasa Indonesia", "INA"},
        {"తెలుగు", "INDTE"},
        {"বাংলা", "INDBN"},
        {"Klingon", "ENG"},
    };
    for (const auto& c : cases) EXPECT_EQ(table.CodeForName(c.name), c.code) << c.name;
    {
        // Without a table nothing is guessed from the locale, so nothing is logged.
        test::TempTree tree;
        OpenLog("kvORB.log");
        for (const auto& c : cases) EXPECT_EQ(LanguageTable::CodeForLanguageName(c.name), c.code) << c.name;
        // The log is read before CloseLog, which moves the file to a backup name.
        const std::string log = tree.Read("tmp/Kestrelvane/ORB/kvORB.log");
        CloseLog();
        EXPECT_EQ(log.find("InitLangCode"), std::string::npos) << log;
    }

    table.SetCurrentLanguage("Svenska");
    EXPECT_EQ(table.CurrentLanguage(), "Svenska");
}

// The guessed language follows the user locale only; the row index appears in the log.
TEST_F(LangTableTest, InitLangCodeGuessesFromUserLocale) {
    struct Case {
        int user;
        int system;
        std::string language;
        int row;
    };
    // The second case swaps the two numbers of the first and gets English, so the system locale
    // has no say. Several rows can lead to one language: rows 0 and 5 both give Français. Row -1
    // means that no row matched and English stays.
    const Case cases[] = {
        {2058, 1033, "Español", 24},
        {1033, 2058, "English", -1},
        {2060, 1033, "Français", 0},
        {4108, 1033, "Français", 5},
        {1081, 1031, "हिन्दी", 73},
        {1049, 1033, kRussianLatinP, 40},
        {29, 1033, "Svenska", 46},
        {8202, 1033, "Español", 33},
        {9217, 1033, "العربية", 64},
        {78, 1033, "मराठी", 65},
        {1093, 1033, "বাংলা", 71},
        {0, 0, "English", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        test::TempTree tree;
        OpenLog("kvORB.log");
        LanguageTable table(c.user, c.system);
        EXPECT_EQ(table.CurrentLanguage(), c.language);
        // Row 0 is a real match, so success means a row of at least 0, not a non-zero one.
        EXPECT_EQ(table.InitLangCode(c.user, c.system), c.row >= 0);
        std::string log = tree.Read("tmp/Kestrelvane/ORB/kvORB.log");
        CloseLog();
        // The line end is part of each search text; without it an expected row 4 would also be
        // found in "set: 40".
        const std::string expected[] = {
            " - InitLangCode SystemDefaultLCID: " + std::to_string(c.system) + "\r\n",
            " - InitLangCode GetUserDefaultLCID: " + std::to_string(c.user) + "\r\n",
            " - InitLangCode set: " + std::to_string(c.row) + "\r\n",
        };
        // Each search starts where the last match ended, so the three entries must appear in this
        // order, though other lines may stand between them.
        std::size_t at = 0;
        for (const auto& part : expected) {
            std::size_t found = log.find(part, at);
            ASSERT_NE(found, std::string::npos) << part << " in\n" << log;
            at = found + part.size();
        }
    }
}

TEST_F(LangTableTest, DefaultConstructionUsesUserLocale) {
    const char* old = std::getenv("LC_ALL");
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string saved = old ? old : "";
    setenv("LC_ALL", "es_MX.UTF-8", 1);
    // The locale is read during construction, so this table must stay Spanish although LC_ALL
    // changes before the second one is made.
    LanguageTable spanish;
    setenv("LC_ALL", "en_US.UTF-8", 1);
    LanguageTable english;
    if (old)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
    // The checks wait until LC_ALL is restored, so the changed locale doesn't reach the tests that
    // follow.
    EXPECT_EQ(spanish.CurrentLanguage(), "Español");
    EXPECT_EQ(english.CurrentLanguage(), "English");
}

}  // namespace
}  // namespace orb
