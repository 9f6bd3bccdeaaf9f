// The silent mode's own text rules: its command-line keys, the language named by name or code,
// and the progress lines (bytes, speed over recent samples, remaining time).
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/lang_table.h"
#include "ui/data_wait.h"
#include "ui/silent_options.h"
#include "ui/silent_progress.h"
#include "ui/silent_run.h"

namespace orb::ui {
namespace {

TEST(SilentOptionsTest, OnlyTheExactValueOneSwitchesAFlag) {
    struct Case {
        std::vector<std::string> tokens;
        bool silent, accept, reinstall;
    } cases[] = {
        {{"Silent=1", "AcceptTerms=1"}, true, true, false},
        {{"Silent=1", "AcceptTerms=1", "Reinstall=1"}, true, true, true},
        {{"Silent=true", "AcceptTerms=01", "Reinstall=yes"}, false, false, false},
        {{"Silent", "AcceptTerms="}, false, false, false},
        {{"silent=1"}, false, false, false},  // keys are case-sensitive, as the others
        {{"Silent=0", "Silent=1"}, true, false, false},  // the last token wins
        {{}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.tokens));
        SilentOptions o = ReadSilentOptions(ParseCommandLineTokens(c.tokens));
        EXPECT_EQ(o.silent, c.silent);
        EXPECT_EQ(o.accept_terms, c.accept);
        EXPECT_EQ(o.reinstall, c.reinstall);
    }
    SilentOptions o = ReadSilentOptions(ParseCommandLineTokens({"InstallPath=/srv/apps/a=b", "Lang=Deutsch"}));
    EXPECT_EQ(o.install_path, "/srv/apps/a=b");
    EXPECT_EQ(o.lang, "Deutsch");
}

TEST(SilentOptionsTest, LanguageByDisplayNameOrCode) {
    LanguageTable table(1033, 1033);
    struct Case {
        const char* given;
        const char* name;  // "" = not found
    } cases[] = {
        {"Deutsch", "Deutsch"}, {"deutsch", "Deutsch"}, {"DEU", "Deutsch"}, {"deu", "Deutsch"},
        {"English", "English"}, {"ENG", "English"}, {"Klingon", ""}, {"", ""}, {"Deutsch ", ""},
        // The table's Russian begins with a Latin P; typed with the Cyrillic letter, or by code.
        {"RUS", "P\u0443\u0441\u0441\u043a\u0438\u0439"}, {"rus", "P\u0443\u0441\u0441\u043a\u0438\u0439"},
        {"\u0420\u0443\u0441\u0441\u043a\u0438\u0439", "P\u0443\u0441\u0441\u043a\u0438\u0439"},
        // Look-alikes of a Latin name: a Cyrillic "е" in Deutsch, a Greek "Ε" in English.
        {"D\u0435utsch", "Deutsch"}, {"\u0395nglish", "English"},
        {"JPN", "\u65e5\u672c\u8a9e"}, {"Deutch", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        auto got = ResolveLanguage(table, c.given);
        EXPECT_EQ(got.value_or(""), c.name);
    }
}

TEST(SilentOptionsTest, LookAlikeLettersReadTheSame) {
    EXPECT_TRUE(LooksAlike("P\u0443\u0441\u0441\u043a\u0438\u0439", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439"));
    EXPECT_TRUE(LooksAlike("Svenska", "Svenska"));
    EXPECT_FALSE(LooksAlike("Deutsch", "Dutch"));
    EXPECT_FALSE(LooksAlike("\u4e2d\u6587\u7e41\u9ad4", "\u4e2d\u6587\u7b80\u4f53"));  // the two Chinese differ
    EXPECT_FALSE(LooksAlike("", "English"));
}

TEST(SilentProgressTest, BytesAndDurations) {
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(512LL << 20), "512.0 MiB");
    EXPECT_EQ(FormatBytes(3LL << 30), "3.0 GiB");
    EXPECT_EQ(FormatBytes(-5), "0 B");
    EXPECT_EQ(FormatDuration(0), "0:00");
    EXPECT_EQ(FormatDuration(7), "0:07");
    EXPECT_EQ(FormatDuration(245), "4:05");
    EXPECT_EQ(FormatDuration(3723), "1:02:03");
    EXPECT_EQ(FormatDuration(-3), "0:00");
}

TEST(SilentProgressTest, SpeedFromRecentSamplesAndRemainingTime) {
    ProgressLines lines;
    constexpr std::int64_t MiB = 1 << 20;
    // First sample: no speed yet, the window's estimate stands.
    EXPECT_EQ(lines.Line({0, 0, 40 * MiB, 1, 240}), "  1%  0 B / 40.0 MiB  -- B/s  4:00 left");
    EXPECT_EQ(lines.Line({1000, 4 * MiB, 40 * MiB, 18, 230}), " 18%  4.0 MiB / 40.0 MiB  4.0 MiB/s  0:09 left");
    EXPECT_EQ(lines.Line({2000, 8 * MiB, 40 * MiB, 30, 200}), " 30%  8.0 MiB / 40.0 MiB  4.0 MiB/s  0:08 left");
    // Only the last five seconds count: a fast start is forgotten.
    for (int s = 3; s <= 8; ++s) lines.Line({s * 1000, 8 * MiB + (s - 2) * MiB, 40 * MiB, 40, 150});
    EXPECT_EQ(lines.Line({9000, 15 * MiB, 40 * MiB, 45, 140}), " 45%  15.0 MiB / 40.0 MiB  1.0 MiB/s  0:25 left");
    // All bytes in (install phase): the window's estimate again.
    EXPECT_EQ(lines.Line({10000, 40 * MiB, 40 * MiB, 92, 24}), " 92%  40.0 MiB / 40.0 MiB  5.8 MiB/s  0:24 left");
}

TEST(SilentProgressTest, RestartedCountStartsTheSpeedOver) {
    ProgressLines lines;
    lines.Line({0, 0, 1000, 1, 60});
    lines.Line({1000, 800, 1000, 50, 30});
    // A failed task restarts from nothing: no negative speed, no estimate from it.
    EXPECT_EQ(lines.Line({2000, 100, 1000, 50, 30}), " 50%  100 B / 1000 B  -- B/s  0:30 left");
    EXPECT_EQ(lines.Line({3000, 600, 1000, 60, 25}), " 60%  600 B / 1000 B  500 B/s  0:01 left");
    // Unknown total.
    ProgressLines unknown;
    EXPECT_EQ(unknown.Line({0, 0, 0, 1, 60}), "  1%  0 B / ?  -- B/s  1:00 left");
}

// From the tenth second without a new byte the line says the download waits for its host
// instead of a remaining time; the next byte brings the time back.
TEST(SilentProgressTest, WaitingForTheHostFromTheTenthSecondWithoutData) {
    struct Step {
        std::uint64_t ms;
        std::int64_t done;
        bool waiting;
    };
    const Step steps[] = {{0, 0, false},     {9999, 0, false},      {10000, 0, true},   {30000, 0, true},
                          {31000, 5, false}, {40999, 5, false},     {41000, 5, true},   {42000, 0, false}};
    DataWait wait;
    for (const Step& s : steps) {
        wait.Seen(s.done, s.ms);
        EXPECT_EQ(wait.Waiting(s.ms), s.waiting) << s.ms;
    }
    EXPECT_FALSE(DataWait().Waiting(60000)) << "nothing seen yet";
    ProgressLines lines;
    ProgressSample sample{0, 100, 1000, 10, 60};
    sample.waiting_for_host = true;
    EXPECT_EQ(lines.Line(sample), " 10%  100 B / 1000 B  -- B/s  waiting for the download host");
}

TEST(SilentExitCodeTest, FromTheRunsResult) {
    auto failed = [](std::int32_t download, std::int32_t install) {
        RunResult r;
        r.task_id = 1234;
        r.download_code = download;
        r.install_code = install;
        return std::optional<RunResult>(r);
    };
    struct Case {
        std::optional<RunResult> result;
        int code;
    } cases[] = {
        {RunResult{true}, 0},
        {failed(11, 0), 11},
        {failed(0, 3), 3},
        {failed(0, -1), -1},  // the process status then reads 255
        {failed(0, 0), 1},    // a failure without a code still fails
        {std::nullopt, 1},    // the install never started
    };
    for (const Case& c : cases) EXPECT_EQ(SilentExitCode(c.result), c.code);
}

}  // namespace
}  // namespace orb::ui
