/*
 * Drives the orb-reg program as a child process and cross-checks it with the Registry library
 * called directly from the test. A test creates a TempTree first, and from then on the program and
 * the library see the same store, so one side can write and the other read. State builds up over
 * the commands of one test, which makes their order significant. Exit code 0 means done, 1 that a
 * key or value was not found or a delete was refused, and 2 that the command line was wrong.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"


namespace {

using orb::platform::Registry;
using orb::platform::RegRoot;
using orb::platform::RegView;

using Result = orb::test::ToolResult;

// Runs the tool with the arguments; what it prints is captured in the tree.
Result Reg(const orb::test::TempTree& tree, const std::vector<std::string>& args) {
    // The program path from the build macro goes in front, and the caller supplies the command and
    // its operands.
    std::vector<std::string> all{ORB_TOOL_ORB_REG};
    all.insert(all.end(), args.begin(), args.end());
    return orb::test::RunTool(all, tree.root());
}

TEST(OrbReg, SetsAndQueriesEveryType) {
    orb::test::TempTree tree;
    // Numbers go in as decimal or hex and are printed in decimal: 0x1A gives 26, and 0xFFFFFFFFFF,
    // which is 2^40 - 1, gives 1099511627775. The large decimal values are the greatest that fit
    // in 32 and 64 bits. Type names ignore case, and binary data is printed in lower-case hex.
    struct Case {
        const char* type;
        const char* input;
        const char* printed;
    } cases[] = {
        {"string", "C:/Program Files/Kestrelvane", "C:/Program Files/Kestrelvane"},
        {"string", "", ""},
        {"STRING", "--view32-looking text", "--view32-looking text"},
        {"dword", "4294967295", "4294967295"},
        {"dword", "0x1A", "26"},
        {"qword", "18446744073709551615", "18446744073709551615"},
        {"qword", "0xFFFFFFFFFF", "1099511627775"},
        {"binary", "00ff7F", "00ff7f"},
        {"binary", "", ""},
    };
    for (const auto& c : cases) {
        // The "--" ends the options, without which the text starting with "--view32" could be
        // taken for one. The rounds reuse one value name, so a set also has to replace data of a
        // different type.
        Result set = Reg(tree, {"set", "HKLM\\Software\\Kestrelvane", "Value", c.type, "--", c.input});
        ASSERT_EQ(set.code, 0) << c.type << " " << c.input << " " << set.err;
        Result q = Reg(tree, {"query", "HKLM\\Software\\Kestrelvane", "Value"});
        EXPECT_EQ(q.code, 0) << c.type;
        // The newline is printed for an empty value too, so such a value gives one blank line and
        // exit 0.
        EXPECT_EQ(q.out, std::string(c.printed) + "\n") << c.type << " " << c.input;
    }
    // What the tool wrote is what the library reads.
    ASSERT_EQ(Reg(tree, {"set", "HKLM\\Software\\Kestrelvane", "Install", "dword", "1"}).code, 0);
    EXPECT_EQ(Registry::GetDword(RegRoot::LocalMachine, "Software\\Kestrelvane", "Install"), 1u);
}

TEST(OrbReg, RootNamesAndTheDefaultValue) {
    orb::test::TempTree tree;
    // "@" and an empty name both stand for the default value of a key. HKCR is the same place as
    // Software\Classes under HKLM, so the value written here is read back below through the long
    // root name and, with other letter case, through hkey_classes_root.
    ASSERT_EQ(Reg(tree, {"set", "HKCR\\.kv", "@", "string", "kvfile"}).code, 0);
    EXPECT_EQ(Registry::GetString(RegRoot::ClassesRoot, ".kv", ""), "kvfile");
    EXPECT_EQ(Reg(tree, {"query", "HKEY_LOCAL_MACHINE\\Software\\Classes\\.kv", ""}).out, "kvfile\n");
    EXPECT_EQ(Reg(tree, {"query", "hkey_classes_root\\.KV", "@"}).out, "kvfile\n");

    ASSERT_EQ(Reg(tree, {"set", "HKEY_CURRENT_USER\\Software\\K", "", "string", "user"}).code, 0);
    EXPECT_EQ(Registry::GetString(RegRoot::CurrentUser, "Software\\K", ""), "user");
    // The value was stored for the user, and a query of the machine root must not find it.
    EXPECT_EQ(Reg(tree, {"query", "HKLM\\Software\\K", ""}).code, 1);
}

TEST(OrbReg, QueriesAndListsKeys) {
    orb::test::TempTree tree;
    // The subkeys are created as beta, then Alpha, and expected as Alpha, then beta, so the output
    // is sorted and does not follow the order of creation.
    ASSERT_TRUE(Registry::SetString(RegRoot::LocalMachine, "Software\\P", "", "default"));
    ASSERT_TRUE(Registry::SetDword(RegRoot::LocalMachine, "Software\\P", "Count", 3));
    ASSERT_TRUE(Registry::CreateKey(RegRoot::LocalMachine, "Software\\P\\beta"));
    ASSERT_TRUE(Registry::CreateKey(RegRoot::LocalMachine, "Software\\P\\Alpha"));

    Result q = Reg(tree, {"query", "HKLM\\Software\\P"});
    EXPECT_EQ(q.code, 0);
    // A query without a value name prints the values first, as name, type and data separated by
    // tabs with "@" for the default value, and then the subkeys with a trailing backslash.
    EXPECT_EQ(q.out, "@\tstring\tdefault\nCount\tdword\t3\nAlpha\\\nbeta\\\n");
    Result l = Reg(tree, {"list", "HKLM\\software\\p"});
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.out, "Alpha\nbeta\n");
    // A key that exists but has no subkeys is a success with no output, unlike a missing key,
    // which gives exit 1.
    Result empty = Reg(tree, {"list", "HKLM\\Software\\P\\Alpha"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "");

    EXPECT_EQ(Reg(tree, {"query", "HKLM\\Software\\Missing"}).code, 1);
    EXPECT_EQ(Reg(tree, {"list", "HKLM\\Software\\Missing"}).code, 1);
    EXPECT_EQ(Reg(tree, {"query", "HKLM\\Software\\P", "Missing"}).code, 1);
}

TEST(OrbReg, ViewsAreSeparate) {
    orb::test::TempTree tree;
    // The option is accepted after the operands here and before the command further down. The
    // value goes into the 32-bit view only, so the plain query in between has to fail with exit 1.
    ASSERT_EQ(Reg(tree, {"set", "HKLM\\Software\\Microsoft\\Internet Explorer", "Version", "string", "9.11", "--view32"})
                  .code,
              0);
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\Microsoft\\Internet Explorer", "Version",
                                  RegView::View32),
              "9.11");
    EXPECT_EQ(Reg(tree, {"query", "HKLM\\Software\\Microsoft\\Internet Explorer", "Version"}).code, 1);
    EXPECT_EQ(Reg(tree, {"--view32", "query", "HKLM\\Software\\Microsoft\\Internet Explorer", "Version"}).out,
              "9.11\n");
}

TEST(OrbReg, Deletes) {
    orb::test::TempTree tree;
    ASSERT_TRUE(Registry::SetString(RegRoot::LocalMachine, "Software\\D\\Sub", "v", "x"));
    ASSERT_TRUE(Registry::SetString(RegRoot::LocalMachine, "Software\\D", "v", "x"));
    // The value was stored as "v" and is deleted as "V", because value names ignore case. Deleting
    // it again gives exit 1, so a script can tell the two situations apart.
    EXPECT_EQ(Reg(tree, {"delete", "HKLM\\Software\\D", "V"}).code, 0);
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\D", "v"), std::nullopt);
    EXPECT_EQ(Reg(tree, {"delete", "HKLM\\Software\\D", "v"}).code, 1);
    // Deleting a key takes its subkeys with it, which the check on Sub confirms. The second
    // attempt finds nothing and reports 1.
    EXPECT_EQ(Reg(tree, {"delete", "HKLM\\Software\\D"}).code, 0);
    EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, "Software\\D\\Sub"));
    EXPECT_EQ(Reg(tree, {"delete", "HKLM\\Software\\D"}).code, 1);
    EXPECT_EQ(Reg(tree, {"delete", "HKLM"}).code, 1);  // a root stays
}

TEST(OrbReg, UsageErrors) {
    orb::test::TempTree tree;
    // The number cases sit just outside the ranges: 4294967296 is 2^32 and 18446744073709551616 is
    // 2^64. A negative number and trailing letters are refused instead of being wrapped or cut
    // off. Binary data needs an even count of hex digits, so "abc" fails as well as "zz".
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", "HKLM\\Software"},
        {"query"},
        {"query", "HKXX\\Software"},
        {"query", "Software\\X"},
        {"query", "HKLM\\Software", "a", "b"},
        {"set", "HKLM\\Software\\X", "n", "string"},
        {"set", "HKLM\\Software\\X", "n", "sz", "v"},
        {"set", "HKLM\\Software\\X", "n", "dword", "abc"},
        {"set", "HKLM\\Software\\X", "n", "dword", "4294967296"},
        {"set", "HKLM\\Software\\X", "n", "dword", "-1"},
        {"set", "HKLM\\Software\\X", "n", "dword", "12x"},
        {"set", "HKLM\\Software\\X", "n", "qword", "18446744073709551616"},
        {"set", "HKLM\\Software\\X", "n", "binary", "abc"},
        {"set", "HKLM\\Software\\X", "n", "binary", "zz"},
        {"list", "HKLM\\Software", "extra"},
        {"delete", "HKLM\\Software", "a", "b"},
    };
    for (const auto& args : cases) {
        Result r = Reg(tree, args);
        std::string shown;
        // The brackets keep empty arguments and the borders between arguments visible in a failure
        // message.
        for (const auto& a : args) shown += "[" + a + "]";
        EXPECT_EQ(r.code, 2) << shown;
        EXPECT_NE(r.err.find("usage"), std::string::npos) << shown;
    }
    // Nothing was written by any of them.
    EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, "Software\\X"));

    Result help = Reg(tree, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: orb-reg"), std::string::npos);
}

// What is missing is said on stderr, with exit 1: the key, or the value in a key that exists;
// usage errors name the bad type or value.
TEST(OrbReg, MissingKeysAndValuesAreNamed) {
    orb::test::TempTree tree;
    // The key is made in the default view only, which is why the --view32 query below reports a
    // missing key and not a missing value.
    ASSERT_EQ(Reg(tree, {"set", "HKLM\\Software\\Kestrelvane", "Version", "string", "1.0"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{"query", "HKLM\\Software\\Nope", "Version"}, 1, "orb-reg: HKLM\\Software\\Nope: no such key in the machine store"},
        {{"query", "HKLM\\Software\\Kestrelvane", "Missing"}, 1, "the key has no value \"Missing\" in the machine store"},
        {{"query", "HKLM\\Software\\Kestrelvane", "Version", "--view32"}, 1, "no such key in the machine store's 32-bit view"},
        {{"query", "HKCU\\Software\\Nope"}, 1, "HKCU\\Software\\Nope: no such key in the user's store"},
        {{"list", "HKLM\\Software\\Nope"}, 1, "no such key"},
        {{"delete", "HKLM\\Software\\Kestrelvane", "Missing"}, 1, "the key has no value \"Missing\""},
        {{"set", "HKLM\\Software\\X", "n", "sz", "v"}, 2, "unknown type \"sz\" (string, dword, qword or binary)"},
        {{"set", "HKLM\\Software\\X", "n", "dword", "abc"}, 2, "\"abc\" is not a dword value"},
        {{"set", "HKLM\\Software\\X", "n", "binary", "zz"}, 2, "hex digits"},
        {{"frobnicate", "HKLM\\Software"}, 2, "unknown command \"frobnicate\""},
        {{"query"}, 2, "\"query\" needs a key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = Reg(tree, c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace
