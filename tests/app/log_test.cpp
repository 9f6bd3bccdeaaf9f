/*
 * Checks the program's log file through its whole life: line format, concurrent writing, rotation,
 * backup names, pruning and closing. OpenLog sets up one log for the process, and Log and the
 * macros append stamped lines to it. RotateNow moves a file with content to a dated backup and
 * goes on in a new one, while CloseLog moves it away for good and thins out older files of the
 * same stem. Rotation tests pass in a fixed time, so their backup names are known; closing uses
 * today's date. A test must read the live file before closing it.
 */
#include "app/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_tree.h"

namespace orb {
namespace {

namespace fs = std::filesystem;

// Takes calendar numbers and converts them to what std::tm holds: 2024 and 2 become 124 and 1, as
// years count from 1900 and months from 0. The weekday and the other fields stay 0.
std::tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Builds the expected backup ending from the local date without calling BackupName, so the tests
// have a value to compare that doesn't come from the code they check.
std::string TodaySuffix() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%4d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

// Splits only at CR LF, so a lone line feed stays visible inside a line. "a\r\nb\r\n" gives two
// entries with no empty one at the end, and an empty text gives none, which lets the tests count
// lines directly.
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));  // unterminated tail: a fault the tests report
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Lists names of every kind, folders and links included. The set makes comparisons independent of
// the order in which the directory is read.
std::set<std::string> FolderNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Allows one or two digits for the hour, as it is written without padding. The anchor makes
// regex_replace strip only the stamp at the start and leave the message alone.
const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2}\] )");

class LogTest : public ::testing::Test {
protected:
    // Runs before tree_ is destroyed, so a log still open at the end of a test is moved while its
    // folder exists.
    void TearDown() override { CloseLog(); }
    std::string Folder() const { return tree_.Path("tmp/Kestrelvane/ORB/"); }
    std::string ReadLog(const std::string& name = "kvORB.log") const {
        return tree_.Read("tmp/Kestrelvane/ORB/" + name);
    }
    test::TempTree tree_;
};

TEST(LogLineFormat, TimeStampHourWithoutLeadingZeroAndCrLf) {
    struct Case {
        std::tm time;
        std::string message;
        std::string line;
    };
    // Only the hour goes unpadded: 9:05:07 and 0:00:00, but always two digits for month, day,
    // minutes and seconds. An empty message still leaves the space after the bracket.
    const Case cases[] = {
        {MakeTime(2024, 2, 1, 9, 5, 7), "[INFO] 4528 - start, fork=[0]", "[2024-02-01 9:05:07] [INFO] 4528 - start, fork=[0]\r\n"},
        {MakeTime(2024, 12, 31, 23, 59, 59), "x", "[2024-12-31 23:59:59] x\r\n"},
        {MakeTime(2025, 1, 9, 0, 0, 0), "no level word", "[2025-01-09 0:00:00] no level word\r\n"},
        {MakeTime(2025, 10, 10, 10, 10, 10), "", "[2025-10-10 10:10:10] \r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.time, c.message), c.line);
}

TEST(LogBeforeOpen, DoesNothingAndDoesNotFail) {
    // Runs in a freshly started copy of this program, so no log has ever been opened there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempTree tree;
    // The child turns its findings into its exit status: 0 when there is no log path and the
    // temporary folder is still empty. std::_Exit skips the exit handlers, so nothing else can
    // affect the result or write a file late.
    EXPECT_EXIT(
        {
            Log(3, "[INFO] %d - before open", 1);
            ORB_LOG_ERROR("also before open %s", "x");
            bool nothing = LogFilePath().empty() && fs::is_empty(tree.Path("tmp"));
            std::_Exit(nothing ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, LinesCarryStampMessageAndCrLf) {
    OpenLog("kvORB.log");
    EXPECT_EQ(LogFilePath(), Folder() + "kvORB.log");
    ORB_LOG_INFO("start, fork=[%d]", 0);
    Log(2, "plain %s without level word", "text");
    std::string content = ReadLog();
    auto lines = SplitCrLf(content);
    ASSERT_EQ(lines.size(), 2u) << content;
    ASSERT_EQ(content.substr(content.size() - 2), "\r\n");
    std::string tid = std::to_string(platform::CurrentThreadId());
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // The macro adds the level word and the thread id in front of the message, while Log in the
    // next check writes only what it is given.
    EXPECT_EQ(std::regex_replace(lines[0], kStamp, ""), "[INFO] " + tid + " - start, fork=[0]");
    EXPECT_EQ(std::regex_replace(lines[1], kStamp, ""), "plain text without level word");
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
    OpenLog("kvORB.log");
    // Ten thousand characters would overrun a modest fixed buffer; the "|end" behind them shows
    // that the tail isn't cut off.
    std::string big(10000, 'z');
    Log(3, "%s|end", big.c_str());
    auto lines = SplitCrLf(ReadLog());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::regex_replace(lines[0], kStamp, ""), big + "|end");
}

TEST_F(LogTest, CreatedFoldersArePrivate) {
    OpenLog("kvORB.log");
    // Both levels are checked, as the log creates both and a private inner folder says nothing
    // about the outer one.
    for (const char* sub : {"tmp/Kestrelvane", "tmp/Kestrelvane/ORB"}) {
        struct stat st {};
        ASSERT_EQ(::stat(tree_.Path(sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
}

TEST_F(LogTest, FallsBackToTemporaryFolderWhenSubfolderCannotBeMade) {
    // A plain file under the folder's name makes creation fail for every user, whereas removed
    // permissions would not stop root.
    tree_.Write("tmp/Kestrelvane", "a file where the folder should be");
    OpenLog("kvORB.log");
    EXPECT_EQ(LogFilePath(), tree_.Path("tmp/kvORB.log"));
    ORB_LOG_INFO("here");
    EXPECT_EQ(SplitCrLf(tree_.Read("tmp/kvORB.log")).size(), 1u);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
    OpenLog("kvORB.log");
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    // The padding makes each line longer than 1500 bytes, so a line written in several pieces
    // would have a good chance of being cut into by another thread.
    const std::string pad(1500, 'x');
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        writers.emplace_back([w, &pad] {
            for (int i = 0; i < kLines; ++i) ORB_LOG_INFO("writer %d line %d %s", w, i, pad.c_str());
        });
    }
    for (auto& t : writers) t.join();

    const std::regex line_re(R"(^\[\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2}\] \[INFO\] \d+ - writer (\d+) line (\d+) (x+)$)");
    std::set<std::pair<int, int>> seen;
    for (const auto& line : SplitCrLf(ReadLog())) {
        std::smatch m;
        // The pattern covers the whole line, so a piece of another line anywhere inside makes it
        // fail. Together with the length of the padding this shows that each line arrived in one
        // piece.
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 120);
        ASSERT_EQ(m[3].length(), static_cast<long>(pad.size()));
        // Inserting a pair that is already there gives false, so a line written twice is caught
        // here, and the final count of 8 * 300 = 2400 catches lost ones.
        EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogTest, RotationWhileWritingLosesNoLine) {
    OpenLog("kvORB.log");
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < kLines; ++i) ORB_LOG_INFO("writer %d line %d", w, i);
        });
    }
    const std::tm evening = MakeTime(2024, 2, 1, 23, 0, 0);
    // All forty passes use the same date, so each rotation that moves a file must find a new
    // numbered suffix instead of overwriting a backup. The result is ignored because the file may
    // happen to be empty at that moment, and then it stays where it is.
    for (int r = 0; r < 40; ++r) {
        RotateNow(evening);
        std::this_thread::yield();
    }
    for (auto& t : writers) t.join();

    const std::regex line_re(R"(^\[[^\]]+\] \[INFO\] \d+ - writer (\d+) line (\d+)$)");
    std::set<std::pair<int, int>> seen;
    // A line may have landed in the live file or in any of the backups, so they are all read
    // before counting.
    for (const auto& name : FolderNames(Folder())) {
        std::string content = ReadLog(name);
        // The live file can be empty just after a rotation; size() - 2 would then wrap around and
        // substr would throw.
        if (content.empty()) continue;
        EXPECT_EQ(content.substr(content.size() - 2), "\r\n") << name;
        for (const auto& line : SplitCrLf(content)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_re)) << name << ": " << line;
            EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogTest, SymbolicLinkAtLogPathIsNotFollowed) {
    fs::create_directories(Folder());
    tree_.Write("home/target.txt", "keep");
    // The link stands where the log is to be opened, and its target lies outside the log folder,
    // so any write or truncation through the link would change the text "keep".
    fs::create_symlink(tree_.Path("home/target.txt"), Folder() + "kvORB.log");
    OpenLog("kvORB.log");
    ORB_LOG_INFO("must not reach the link's target");
    EXPECT_EQ(tree_.Read("home/target.txt"), "keep");
    // Closing also handles the file at the log path, so the target is checked once more
    // afterwards.
    CloseLog();
    EXPECT_EQ(tree_.Read("home/target.txt"), "keep");
}

TEST_F(LogTest, BackupNamesTakeTheFirstFreeSuffix) {
    const std::string base = Folder() + "kvORB.log";
    const std::tm day = MakeTime(2024, 2, 1, 23, 0, 0);
    struct Case {
        std::vector<std::string> existing;
        std::string expected;
    };
    // The search takes the first gap, not the number after the highest: with the plain name and
    // ".2" taken, the answer is ".1". Backups of another day don't count.
    const Case cases[] = {
        {{}, ".2024-02-01"},
        {{".2024-02-01"}, ".2024-02-01.1"},
        {{".2024-02-01", ".2024-02-01.1"}, ".2024-02-01.2"},
        {{".2024-02-01", ".2024-02-01.2"}, ".2024-02-01.1"},
        {{".2024-01-31"}, ".2024-02-01"},
    };
    for (const auto& c : cases) {
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        for (const auto& s : c.existing) tree_.Write("tmp/Kestrelvane/ORB/kvORB.log" + s, "old");
        EXPECT_EQ(BackupName(base, day), base + c.expected);
    }
    // Only the date enters the name, so a different time of day has no effect.
    EXPECT_EQ(BackupName(base, MakeTime(2024, 11, 9, 1, 2, 3)), base + ".2024-11-09");
}

TEST_F(LogTest, DailyRotationSameDayAndEmptyFile) {
    OpenLog("kvORB.log");
    const std::tm evening = MakeTime(2024, 2, 1, 23, 0, 0);
    ORB_LOG_INFO("first");
    ASSERT_TRUE(RotateNow(evening));
    EXPECT_EQ(ReadLog(), "");  // a new empty file under the usual name
    EXPECT_NE(ReadLog("kvORB.log.2024-02-01").find("first"), std::string::npos);

    ORB_LOG_INFO("second");
    // The plain name for this day is already taken by the first rotation, so the second backup
    // gets ".1".
    ASSERT_TRUE(RotateNow(evening));
    EXPECT_NE(ReadLog("kvORB.log.2024-02-01.1").find("second"), std::string::npos);

    // The last rotation left a new empty file. Moving it would only add an empty backup, so the
    // call gives false and no ".2" appears.
    EXPECT_FALSE(RotateNow(evening));  // empty: not rotated
    EXPECT_EQ(FolderNames(Folder()),
              (std::set<std::string>{"kvORB.log", "kvORB.log.2024-02-01", "kvORB.log.2024-02-01.1"}));

    ORB_LOG_INFO("third");
    EXPECT_EQ(SplitCrLf(ReadLog()).size(), 1u);  // writing goes on in the new file
}

TEST_F(LogTest, RotationPassRunsOnlyAtHour23) {
    using std::chrono::milliseconds;
    struct Case {
        int hour;
        bool rotates;
        milliseconds sleep;
    };
    // The usual wait is 300,000 ms, or five minutes, so hour 23 can't be missed between passes. A
    // pass in that hour waits two hours more: from 23:30 the next one comes at 1:35, which keeps
    // it from rotating twice in one evening.
    const Case cases[] = {
        {22, false, milliseconds(300'000)},
        {0, false, milliseconds(300'000)},
        {23, true, milliseconds(7'200'000 + 300'000)},
    };
    OpenLog("kvORB.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hour);
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        // The folder was replaced while the log stayed open, so this write has to make the file
        // again. The line is also needed because an empty file would not be rotated at hour 23.
        ORB_LOG_INFO("line");
        EXPECT_EQ(RotationPass(MakeTime(2024, 2, 1, c.hour, 30, 0)), c.sleep);
        EXPECT_EQ(fs::exists(Folder() + "kvORB.log.2024-02-01"), c.rotates);
    }
    // At 23 o'clock with an empty file nothing is moved, but the long sleep still follows.
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    tree_.Write("tmp/Kestrelvane/ORB/kvORB.log", "");
    EXPECT_EQ(RotationPass(MakeTime(2024, 2, 1, 23, 0, 0)), milliseconds(7'500'000));
    EXPECT_EQ(FolderNames(Folder()), std::set<std::string>{"kvORB.log"});
}

TEST_F(LogTest, CloseMovesFileToBackupAndIsIdempotent) {
    OpenLog("kvORB.log");
    ORB_LOG_INFO("last words");
    CloseLog();
    // The path is cleared on closing, so an empty path tells callers that no log is open.
    EXPECT_EQ(LogFilePath(), "");
    EXPECT_FALSE(fs::exists(Folder() + "kvORB.log"));
    EXPECT_NE(ReadLog("kvORB.log" + TodaySuffix()).find("last words"), std::string::npos);

    ORB_LOG_INFO("after close");  // not written anywhere
    EXPECT_FALSE(fs::exists(Folder() + "kvORB.log"));
    // Puts a new file at the old path to show that a second close goes by whether a log is open
    // and not by whether the file exists.
    tree_.Write("tmp/Kestrelvane/ORB/kvORB.log", "someone else's");
    CloseLog();  // nothing open: nothing moved
    EXPECT_EQ(ReadLog(), "someone else's");
    // Today's plain backup name is already in use, so the file would have gone to ".1" had it been
    // moved.
    EXPECT_FALSE(fs::exists(Folder() + "kvORB.log" + TodaySuffix() + ".1"));
}

TEST_F(LogTest, OrderlyExitRotatesTheFile) {
    fs::create_directories(Folder());
    // The log is opened in the child process only. std::exit runs the exit handlers, unlike
    // std::_Exit, so the file must be moved without a call to CloseLog; the parent then looks at
    // what the child left on disk.
    EXPECT_EXIT(
        {
            OpenLog("kvORB.log");
            ORB_LOG_INFO("exiting");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(Folder() + "kvORB.log"));
    EXPECT_NE(ReadLog("kvORB.log" + TodaySuffix()).find("exiting"), std::string::npos);
}

// Seven old files of the instance's own stem and seven of the other stem; an orderly close keeps
// the four newest own files plus the current one (under its backup name) and never touches the
// other instance's files.
TEST_F(LogTest, CloseKeepsFiveFilesOfItsOwnStemOnly) {
    struct Case {
        std::string own;
        std::string other;
    };
    // Both directions are run, so neither stem can be taken for the other.
    const Case cases[] = {{"kvORB.log", "kvForkORB.log"}, {"kvForkORB.log", "kvORB.log"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own);
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        const auto now = fs::file_time_type::clock::now();
        std::vector<std::string> own_old;
        for (int i = 0; i < 7; ++i) {
            std::string suffix = ".2020-01-0" + std::to_string(i + 1);
            for (const auto& stem : {c.own, c.other}) {
                tree_.Write("tmp/Kestrelvane/ORB/" + stem + suffix, "old");
                // The first file is ten days old and the last one four, so the age rises as the
                // number falls and the files with indexes 3 to 6 are the newest.
                fs::last_write_time(Folder() + stem + suffix, now - std::chrono::hours(24 * (10 - i)));
            }
            own_old.push_back(c.own + suffix);
        }
        // At thirty days this is the oldest file in the folder; it would be the first to go if
        // pruning went by age alone.
        tree_.Write("tmp/Kestrelvane/ORB/notes.txt", "unrelated");
        fs::last_write_time(Folder() + "notes.txt", now - std::chrono::hours(24 * 30));

        OpenLog(c.own);
        ORB_LOG_INFO("current");
        CloseLog();

        // Four old files and the one just closed make the five that are kept; files 0 to 2 of this
        // stem are gone.
        std::set<std::string> expected{own_old[3], own_old[4], own_old[5], own_old[6], c.own + TodaySuffix(),
                                       "notes.txt"};
        for (int i = 0; i < 7; ++i) expected.insert(c.other + ".2020-01-0" + std::to_string(i + 1));
        EXPECT_EQ(FolderNames(Folder()), expected);
    }
}

TEST_F(LogTest, PruneCountsOnlyPlainFilesOfStemAndExtension) {
    fs::create_directories(Folder() + "kvORB.log.folder");
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 4; ++i) {
        std::string name = "kvORB.log.2020-02-0" + std::to_string(i + 1);
        tree_.Write("tmp/Kestrelvane/ORB/" + name, "old");
        // The files are 10, 9, 8 and 7 hours old, so keeping two leaves those ending in 03 and 04.
        fs::last_write_time(Folder() + name, now - std::chrono::hours(10 - i));
    }
    tree_.Write("tmp/Kestrelvane/ORB/kvORB.txt", "same stem, other extension");
    // Older than all the dated logs, so it would be removed first if its stem alone counted.
    fs::last_write_time(Folder() + "kvORB.txt", now - std::chrono::hours(100));
    // The link points to the oldest log, which is removed. The link itself must stay, neither
    // counted nor deleted, even though its target is gone.
    fs::create_symlink(Folder() + "kvORB.log.2020-02-01", Folder() + "kvORB.log.link");

    PruneOldLogs(Folder() + "kvORB.log", 2);
    EXPECT_EQ(FolderNames(Folder()), (std::set<std::string>{"kvORB.log.folder", "kvORB.log.2020-02-03",
                                                            "kvORB.log.2020-02-04", "kvORB.txt", "kvORB.log.link"}));
}

}  // namespace
}  // namespace orb
