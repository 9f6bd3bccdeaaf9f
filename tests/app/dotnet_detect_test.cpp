/*
 * Checks how .NET frameworks are detected from registry records and how helper commands are run
 * and judged. The detection tests write keys under the local-machine root and then ask
 * IsDotNetAtLeast or IsDotNet2Present. The command tests start real programs and look at exit
 * status, argument splitting and the deadline. RunDotNetCheck joins the two halves, as it needs
 * both a recorded framework 2.0 and a command that succeeds. A TempTree comes before the registry
 * writes, and the expectations count on it to begin with no earlier records.
 */
#include "app/dotnet_detect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

using namespace std::chrono_literals;
using platform::RegRoot;
using platform::Registry;

const RegRoot kLm = RegRoot::LocalMachine;
const std::string kNdp = "Software\\Microsoft\\NET Framework Setup\\NDP";
const std::string kFramework = "SOFTWARE\\Microsoft\\.NETFramework";

struct Installed {
    std::string subkey;  // under NDP; a "v4..." subkey gets its values on its "Full" subkey
    // Without a value, Install is not written at all, which is a separate case from a recorded 0;
    // both must count as not installed.
    std::optional<std::uint32_t> install;
    std::string version;  // empty: no Version value
    bool on_full = true;  // false: write the values of a v4 subkey on the subkey itself
};

void Record(const std::vector<Installed>& list) {
    for (const auto& i : list) {
        std::string key = kNdp + "\\" + i.subkey;
        // With on_full set, "v4" is written to NDP\v4\Full, while "v3.5" stays at NDP\v3.5.
        if (i.subkey.starts_with("v4") && i.on_full) key += "\\Full";
        ASSERT_TRUE(Registry::CreateKey(kLm, key));
        if (i.install) {
            ASSERT_TRUE(Registry::SetDword(kLm, key, "Install", *i.install));
        }
        if (!i.version.empty()) {
            ASSERT_TRUE(Registry::SetString(kLm, key, "Version", i.version));
        }
    }
}

// The policy is a bare key whose name alone matters, while the root is a string value. An empty
// install_root is still written, so "empty root" and "no root" are different records.
void RecordDotNet2(bool policy, const std::string& policy_name, std::optional<std::string> install_root) {
    if (policy) {
        ASSERT_TRUE(Registry::CreateKey(kLm, kFramework + "\\policy\\" + policy_name));
    }
    if (install_root) {
        ASSERT_TRUE(Registry::SetString(kLm, kFramework, "InstallRoot", *install_root));
    }
}

TEST(DotNetDetectTest, IsDotNetAtLeast) {
    struct Case {
        const char* what;
        std::vector<Installed> installed;
        std::string required;
        bool expected;
    };
    // The table shows two separate lines of versions: 3.5 meets 2.0, but 4.8 meets neither 2.0 nor
    // 3.5. Within a line the minor number counts, so 4.0 fails 4.5. The minor number isn't taken
    // from the subkey's name: v3.5 without a Version fails 3.5. An entry with Install 0 doesn't
    // end the search, as a later subkey can still satisfy it.
    const std::vector<Case> cases = {
        {"4.5 needs more than 4.0", {{"v4", 1, "4.0.30319"}}, "4.5", false},
        {"4.8 meets 4.5", {{"v4", 1, "4.8.09037"}}, "4.5", true},
        {"4.5 exactly", {{"v4", 1, "4.5.51209"}}, "4.5", true},
        {"3.5 meets 2.0", {{"v3.5", 1, "3.5.30729.01"}}, "2.0", true},
        {"4 never meets 2.0", {{"v4", 1, "4.8.09037"}}, "2.0", false},
        {"4 never meets 3.5", {{"v4", 1, "4.8.09037"}}, "3.5", false},
        {"2.0 meets 2.0", {{"v2.0.50727", 1, "2.0.50727.4927"}}, "2.0", true},
        {"2.0 does not meet 3.0", {{"v2.0.50727", 1, "2.0.50727.4927"}}, "3.0", false},
        {"3.0 does not meet 3.5", {{"v3.0", 1, "3.0.30729.4926"}}, "3.5", false},
        {"3.5 does not meet 4.0", {{"v3.5", 1, "3.5.30729.01"}}, "4.0", false},
        {"Install 0", {{"v3.5", 0, "3.5.30729.01"}}, "2.0", false},
        {"no Install value", {{"v3.5", std::nullopt, "3.5.30729.01"}}, "2.0", false},
        {"v4 values not on Full", {{"v4", 1, "4.8.09037", false}}, "4.0", false},
        {"a later subkey decides", {{"v2.0.50727", 0, "2.0.1"}, {"v3.5", 1, "3.5.1"}}, "3.5", true},
        {"other subkeys skipped", {{"CDF", 1, "4.0.0"}, {"v1.1.4322", 1, "1.1.4322"}}, "2.0", false},
        {"no Version counts as minor 0", {{"v3.5", 1, ""}}, "3.5", false},
        {"major only required", {{"v4", 1, "4.0.30319"}}, "4", true},
        {"1.1 is never met", {{"v3.5", 1, "3.5.1"}}, "1.1", false},
        {"5.0 is never met", {{"v4", 1, "4.8.1"}}, "5.0", false},
        {"empty is never met", {{"v4", 1, "4.8.1"}}, "", false},
        {"nothing recorded", {}, "2.0", false},
    };
    for (const auto& c : cases) {
        // Made anew in each pass, because a v3.5 record left from an earlier case would turn
        // "nothing recorded" into true.
        test::TempTree tree;
        Record(c.installed);
        EXPECT_EQ(IsDotNetAtLeast(c.required), c.expected) << c.what;
    }
}

TEST(DotNetDetectTest, IsDotNet2Present) {
    struct Case {
        const char* what;
        bool policy;
        std::string policy_name;
        std::optional<std::string> install_root;
        bool expected;
    };
    // Detection needs a v2.0 policy key and a non-empty root together; each false case takes away
    // or spoils one of the two.
    const std::vector<Case> cases = {
        {"policy v2.0 and root", true, "v2.0", "/usr/lib/mono/", true},
        {"policy v2.0.50727 and root", true, "v2.0.50727", "/usr/lib/mono/", true},
        {"other policy", true, "v4.0", "/usr/lib/mono/", false},
        {"no root", true, "v2.0", std::nullopt, false},
        {"empty root", true, "v2.0", "", false},
        {"root only", false, "", "/usr/lib/mono/", false},
    };
    for (const auto& c : cases) {
        test::TempTree tree;
        RecordDotNet2(c.policy, c.policy_name, c.install_root);
        EXPECT_EQ(IsDotNet2Present(), c.expected) << c.what;
    }
}

TEST(DotNetDetectTest, RunHiddenAndWaitIsTrueOnlyForExitZero) {
    test::TempTree tree;
    // The shell that sends TERM to itself ends by a signal and has no exit code, which must not
    // pass for 0. A program that can't be started and a blank line are plain false results as
    // well.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/bin/true", true},
        {"/bin/false", false},
        {"/bin/sh -c \"exit 0\"", true},
        {"/bin/sh -c \"exit 3\"", false},
        {"/bin/sh -c \"kill -TERM $$\"", false},
        {tree.Path("tmp/no-such-program"), false},
        {"", false},
        {"   ", false},
    };
    for (const auto& [cmd, ok] : cases) EXPECT_EQ(RunHiddenAndWait(cmd, 10s), ok) << cmd;
}

TEST(DotNetDetectTest, RunHiddenAndWaitPassesArgumentsWithoutAShell) {
    test::TempTree tree;
    const std::string out = tree.Path("tmp/out");
    // ";" and "$HOME" reach the program as they are: no shell reads the line.
    const std::string cmd = "/bin/sh -c \"printf '%s|%s' \\\"$0\\\" \\\"$1\\\" > " + out + "\" \"a b;c\" \"$HOME\"";
    // The splitter must drop the outer quotes and turn each \" into a quote that belongs to the
    // argument. The shell then gets its script, "a b;c" as $0 and the literal text $HOME as $1,
    // and prints them joined by a bar without a newline.
    EXPECT_TRUE(RunHiddenAndWait(cmd, 10s));
    EXPECT_EQ(tree.Read("tmp/out"), "a b;c|$HOME");
}

TEST(DotNetDetectTest, RunHiddenAndWaitKillsAProgramThatOverrunsTheDeadline) {
    test::TempTree tree;
    const std::string pid_file = tree.Path("tmp/pid");
    // The shell writes its own process id, and exec then turns that same process into sleep.
    // Without exec, sleep would run under another id and the file would name the wrong process.
    const std::string cmd = "/bin/sh -c \"echo $$ > " + pid_file + "; exec sleep 30\"";
    EXPECT_FALSE(RunHiddenAndWait(cmd, 500ms));
    const std::string pid = tree.Read("tmp/pid");
    ASSERT_FALSE(pid.empty());
    // echo ended the id with a newline, which must not become part of the path.
    const std::string proc = "/proc/" + pid.substr(0, pid.find('\n'));
    // A killed child keeps its /proc entry until its parent has waited for it, so a missing entry
    // shows that it was both killed and reaped.
    EXPECT_FALSE(std::filesystem::exists(proc)) << "the child is still there: " << proc;
}

TEST(DotNetDetectTest, RunDotNetCheckNeedsFramework2AndRestoresNoGuiFromShim) {
    {
        test::TempTree tree;
        // The command itself would succeed, so the false answer comes from the missing framework.
        EXPECT_FALSE(RunDotNetCheck("/bin/true"));  // no framework 2.0
    }
    {
        test::TempTree tree;
        RecordDotNet2(true, "v2.0", "/usr/lib/mono/");
        EXPECT_FALSE(RunDotNetCheck(""));
        EXPECT_TRUE(RunDotNetCheck("/bin/true"));
        EXPECT_FALSE(RunDotNetCheck("/bin/false"));
        EXPECT_FALSE(Registry::GetDword(kLm, kFramework, "NoGuiFromShim").has_value());  // removed again

        // A 0 found beforehand is not put back: the value is gone after the run, just as if it had
        // never been set. Only an earlier 1 survives.
        ASSERT_TRUE(Registry::SetDword(kLm, kFramework, "NoGuiFromShim", 0));
        EXPECT_TRUE(RunDotNetCheck("/bin/true"));
        EXPECT_FALSE(Registry::GetDword(kLm, kFramework, "NoGuiFromShim").has_value());

        ASSERT_TRUE(Registry::SetDword(kLm, kFramework, "NoGuiFromShim", 1));
        EXPECT_TRUE(RunDotNetCheck("/bin/true"));
        EXPECT_EQ(Registry::GetDword(kLm, kFramework, "NoGuiFromShim"), std::optional<std::uint32_t>(1));
    }
}

}  // namespace
}  // namespace orb
