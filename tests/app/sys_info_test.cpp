/*
 * Compares the version, clock, disk and process queries with facts each test sets up or looks up
 * for itself: a footer it writes, the kernel's own answer, the C clock, or a child process it
 * spawns. Tests that need files build them in a TempTree, so the tree must be created before the
 * first path is taken from it. Failing queries are covered next to the good ones, since callers
 * have to tell a missing answer from a real one.
 */
#include "app/sys_info.h"
#include "platform/web_engine.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/sys_folders.h"
#include "platform/footer.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

namespace fs = std::filesystem;
using platform::RegRoot;
using platform::Registry;
using platform::RegView;

TEST(SysInfoTest, CompareVersions) {
    struct Case {
        std::string a, b;
        int expected;
    };
    const std::vector<Case> cases = {
        {"13.0.19", "13.0.20", -1},
        {"13.0.20", "13.0.19", 1},
        {"4.1", "4.1.0.0", 0},
        {"4.1.0.0", "4.1", 0},
        {"2.0", "10.0", -1},           // numbers, not text
        {"1.10.0", "1.9.9", 1},
        {"1.2.3.4", "1.2.3.9", 0},     // the revision does not decide
        {"1.2.4.0", "1.2.3.9", 1},
        {"", "", 0},
        {"", "0.0.0.1", 0},
        {"", "0.0.1", -1},
        {"abc", "0", 0},               // unreadable counts as 0
        {"1.x.5", "1.0.0", 0},         // reading stops at the first unreadable number
        {"1..5", "1.0.0", 0},
        {"3", "2.99.99", 1},
        {"99999999999.0", "2147483647.0", 0},  // clamped, never wraps negative
    };
    // The result is compared with exactly -1, 0 or 1, so another negative or positive number would
    // fail here.
    for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(SysInfoTest, FileVersionComesFromTheFooter) {
    test::TempTree tree;
    platform::Footer footer;
    // The numbers run from the most significant at index 0 to the revision at index 3, and all
    // four appear in the text.
    footer.version[0] = 13;
    footer.version[1] = 0;
    footer.version[2] = 20;
    footer.version[3] = 7;
    // The encoded footer has to be the last thing in the file, after the payload.
    tree.Write("tmp/with.bin", "payload" + platform::EncodeFooter(footer));
    tree.Write("tmp/without.bin", "payload only");

    EXPECT_EQ(GetFileVersion(tree.Path("tmp/with.bin")), std::optional<std::string>("13.0.20.7"));
    EXPECT_EQ(GetFileVersion(tree.Path("tmp/without.bin")), std::nullopt);
    EXPECT_EQ(GetFileVersion(tree.Path("tmp/missing.bin")), std::nullopt);
    EXPECT_EQ(GetFileVersion(""), std::nullopt);
}

TEST(SysInfoTest, OwnVersionIsTheBuildVersionInFourNumbers) {
    const std::string v = GetOwnVersion();
    EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << v;
    // CompareVersions leaves the fourth number out, so this holds whether the build text has three
    // numbers or four.
    EXPECT_EQ(CompareVersions(v, ORB_VERSION_TEXT), 0);
    const std::string build = ORB_VERSION_TEXT;
    // Three dots mean four numbers, and then the texts must match exactly. A shorter build text
    // such as "2.1.7" cannot equal the four-number form demanded above.
    if (std::count(build.begin(), build.end(), '.') == 3) {
        EXPECT_EQ(v, build);
    }
}

TEST(SysInfoTest, OsVersionIsTheKernelRelease) {
    const std::string v = GetOsVersion();
    // The prefix check below means something only once v is known to be three plain numbers; an
    // empty v would be a prefix of any release.
    ASSERT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+)"))) << v;
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    // "6.1.0-18-amd64" and "6.1.0" agree in their numbers.
    const std::string release = u.release;
    EXPECT_TRUE(release.starts_with(v)) << release << " vs " << v;
}

TEST(SysInfoTest, IeVersionIsTheReportedWebEngineVersion) {
    test::TempTree tree;
    // What a registry store says about another browser does not count.
    ASSERT_TRUE(Registry::SetString(RegRoot::LocalMachine, "Software\\Microsoft\\Internet Explorer", "Version", "9.11.2",
                                    RegView::View32));
    // "-" stands for no reported engine, so this check needs the engine version to be unset when
    // the test starts.
    EXPECT_EQ(GetIeVersion(), "-");
    platform::SetWebEngineVersion("2.50.6");
    EXPECT_EQ(GetIeVersion(), "2.50.6");
    // Clearing the version brings "-" back and also leaves no engine version behind for tests that
    // run later in the same process.
    platform::SetWebEngineVersion("");
    EXPECT_EQ(GetIeVersion(), "-");
}

TEST(SysInfoTest, TimeStampIsLocalTimeInFourteenDigits) {
    auto now_text = [] {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
        return std::string(buf);
    };
    // The stamp is taken between two readings of the same clock, so a second that ticks over
    // during the test does no harm.
    const std::string before = now_text();
    const std::string stamp = GetTimeStamp();
    const std::string after = now_text();
    ASSERT_EQ(stamp.size(), 14u);
    // The fields have fixed width and run from year to second, so text order is time order:
    // "20240101235959" sorts before "20240102000000".
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST(SysInfoTest, DiskFreeBytes) {
    test::TempTree tree;
    EXPECT_GT(GetDiskFreeBytes(tree.root()), 0u);
    // A folder that does not exist and an empty path report 0 bytes, the same value as a full
    // disk.
    EXPECT_EQ(GetDiskFreeBytes(tree.Path("missing/folder")), 0u);
    EXPECT_EQ(GetDiskFreeBytes(""), 0u);
}

TEST(SysInfoTest, IsProcessRunningFromPathMatchesTheFullPath) {
    test::TempTree tree;
    const std::string copy = tree.Path("tmp/bin/sleep");
    const std::string other = tree.Path("tmp/other/sleep");
    // copy_file does not create folders, so both must exist before the copies are made.
    fs::create_directories(tree.Path("tmp/bin"));
    fs::create_directories(tree.Path("tmp/other"));
    ASSERT_TRUE(fs::copy_file("/bin/sleep", copy));
    ASSERT_TRUE(fs::copy_file("/bin/sleep", other));

    EXPECT_FALSE(IsProcessRunningFromPath(copy));

    platform::SpawnOptions options;
    // The child sleeps for 30 seconds, while the polling below gives up after about 5 (500 rounds
    // of 10 ms), so it is still running when the path checks are made.
    options.argv = {copy, "30"};
    const int pid = platform::Spawn(options);
    ASSERT_GT(pid, 0);
    // The child shows its new executable once exec has happened.
    for (int i = 0; i < 500 && platform::ProcessExePath(pid) != copy; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(platform::ProcessExePath(pid), copy);

    EXPECT_TRUE(IsProcessRunningFromPath(copy));
    EXPECT_FALSE(IsProcessRunningFromPath(other));          // same name, other folder
    EXPECT_FALSE(IsProcessRunningFromPath(copy + "x"));      // other name
    // The path is compared with case, so "SLEEP" does not match the running "sleep".
    EXPECT_FALSE(IsProcessRunningFromPath(tree.Path("tmp/bin/SLEEP")));
    EXPECT_FALSE(IsProcessRunningFromPath(""));

    // With no time to wait, the call reports a timeout. The next check relies on the child being
    // gone afterwards, although its 30 seconds are far from over.
    const platform::ExitResult r = platform::WaitFor(pid, std::chrono::milliseconds(0));
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(IsProcessRunningFromPath(copy));
}

}  // namespace
}  // namespace orb
