/*
 * Checks the small XML file that carries a user's choices from one run to the next: its exact
 * text, reading it back, and what happens with damaged files or forbidden writes. ReadRunConfig
 * changes only what it finds in a usable file, so a RunConfig must start from its defaults.
 * StartedBefore is not stored but worked out from Status while reading.
 */
#include "config/run_config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace orb {
namespace {

// Two defaults are not empty, Status "0" and AgreeExtInstall "1", so a lost file means not started
// yet and agreed.
TEST(RunConfig, MissingFileKeepsDefaults) {
    test::TempTree tree;
    RunConfig c;
    ReadRunConfig(c, tree.Path("none.xml"));
    EXPECT_EQ(c.Status, "0");
    EXPECT_EQ(c.AgreeExtInstall, "1");
    EXPECT_EQ(c.JoinExp, "");
    EXPECT_EQ(c.SelectLang, "");
    EXPECT_EQ(c.InstallPath, "");
    EXPECT_FALSE(c.StartedBefore);
}

TEST(RunConfig, WritesExactLayout) {
    RunConfig c;
    c.Status = "1";
    c.SelectLang = "Français";
    c.InstallPath = "/opt/A&B <x>/";
    c.AgreeExtInstall = "";
    // The order of the elements is fixed and empty values become self-closing elements. Lines end
    // in CR LF, except the declaration, which ends in a bare LF.
    EXPECT_EQ(FormatRunConfig(c),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<config>\r\n"
              "<Status>1</Status>\r\n"
              "<JoinExp/>\r\n"
              "<SelectLang>Français</SelectLang>\r\n"
              "<InstallPath>/opt/A&amp;B &lt;x&gt;/</InstallPath>\r\n"
              "<AgreeExtInstall/>\r\n"
              "</config>\r\n");
}

TEST(RunConfig, RoundTripKeepsUtf8AndEntities) {
    test::TempTree tree;
    RunConfig c;
    c.Status = "1";
    c.SelectLang = "Français";
    c.InstallPath = "/data/R&D/";
    // The default here is "1", so an empty value survives only if the writer still emits the
    // element and the reader tells empty from missing.
    c.AgreeExtInstall = "";
    c.JoinExp = "a\rb\r\nc";  // a carriage return the reader would turn into a line feed
    ASSERT_TRUE(WriteRunConfig(c, tree.Path("run.xml"), false));
    RunConfig back;
    ReadRunConfig(back, tree.Path("run.xml"));
    EXPECT_EQ(back.Status, "1");
    EXPECT_EQ(back.JoinExp, "a\rb\r\nc");
    EXPECT_EQ(back.SelectLang, "Français");
    EXPECT_EQ(back.InstallPath, "/data/R&D/");
    EXPECT_EQ(back.AgreeExtInstall, "") << "a present but empty element gives an empty value";
    EXPECT_TRUE(back.StartedBefore);
}

// Status is read as a leading integer, and only the value 1 counts: "1abc" and "01" give 1, while
// "2" and "-1" are numbers but do not mean started.
TEST(RunConfig, StartedBeforeFollowsIntegerConversion) {
    struct Case {
        const char* status;
        bool started;
    } cases[] = {{"1", true}, {"  1", true}, {"1abc", true}, {"01", true}, {"2", false},
                 {"0", false}, {"abc", false}, {"", false}, {"-1", false}};
    test::TempTree tree;
    for (const Case& k : cases) {
        tree.Write("run.xml", std::string("<?xml version=\"1.0\"?><config><Status>") + k.status + "</Status></config>");
        RunConfig c;
        ReadRunConfig(c, tree.Path("run.xml"));
        EXPECT_EQ(c.StartedBefore, k.started) << "Status [" << k.status << "]";
    }
}

// The first text holds a complete Status of 1 before it breaks off, so nothing read ahead of the
// damage may be applied.
TEST(RunConfig, DamagedOrForeignFilesKeepDefaults) {
    const char* bodies[] = {"<config><Status>1</Status>", "<other><Status>1</Status></other>", "", "\xff\xfe garbage"};
    test::TempTree tree;
    for (const char* body : bodies) {
        tree.Write("run.xml", body);
        RunConfig c;
        ReadRunConfig(c, tree.Path("run.xml"));
        EXPECT_EQ(c.Status, "0") << body;
        EXPECT_EQ(c.AgreeExtInstall, "1") << body;
        EXPECT_FALSE(c.StartedBefore) << body;
    }
}

// Unknown elements are skipped and the order is free. Of the two install paths the first is used,
// and the missing AgreeExtInstall keeps its default.
TEST(RunConfig, FieldsFoundAnywhereAmongChildrenFirstWins) {
    test::TempTree tree;
    tree.Write("run.xml",
               "<config><Extra/><InstallPath>/a/</InstallPath><Status>1</Status>"
               "<InstallPath>/b/</InstallPath></config>");
    RunConfig c;
    ReadRunConfig(c, tree.Path("run.xml"));
    EXPECT_EQ(c.InstallPath, "/a/");
    EXPECT_EQ(c.AgreeExtInstall, "1");
}

TEST(RunConfig, ForkModeAndEmptyPathNeverWrite) {
    test::TempTree tree;
    RunConfig c;
    c.Status = "1";
    EXPECT_FALSE(WriteRunConfig(c, tree.Path("run.xml"), true));
    // Reading a missing file gives an empty text, so this shows that the refused write left
    // nothing behind.
    EXPECT_EQ(tree.Read("run.xml"), "");
    EXPECT_FALSE(WriteRunConfig(c, "", false));
    tree.Write("run.xml", "old");
    // A refused write must not touch a file that is already there either, not even to empty it.
    EXPECT_FALSE(WriteRunConfig(c, tree.Path("run.xml"), true));
    EXPECT_EQ(tree.Read("run.xml"), "old");
}

TEST(RunConfig, WriteReplacesEarlierFile) {
    test::TempTree tree;
    // The old content is longer than the new, so a write that did not shorten the file would leave
    // a tail of x's and fail the comparison.
    tree.Write("run.xml", std::string(4096, 'x'));
    RunConfig c;
    ASSERT_TRUE(WriteRunConfig(c, tree.Path("run.xml"), false));
    EXPECT_EQ(tree.Read("run.xml"), FormatRunConfig(c));
}

}  // namespace
}  // namespace orb
