/*
 * Checks the on-disk form of a partly finished download: the data bytes, then 24-byte range
 * records, then a 4-byte record count. The byte layout is pinned first against hand-built strings,
 * so the later tests can use EncodeTrailer to make their input. File creation, reading and writing
 * back then run on real files in a temporary tree that each test makes for itself. The last test
 * needs no file and checks which sets of ranges are accepted for a given download size.
 */
#include "download/resume_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/download/engine_fixture.h"
#include "tests/download/http_fixture.h"
#include "tests/download/small_disk.h"
#include "tests/support/temp_tree.h"

namespace {

using ns_LUX::RangeRecord;

// Builds the expected bytes by shifting, independent of the host's byte order: 170 gives 0xAA and
// then seven zero bytes.
std::string Le64(std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// The -1 for a failed stat keeps a missing file apart from an empty one, which gives 0.
std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(ResumeFile, TrailerBytesAreLittleEndianRecordsThenTheCount) {
    // The eight different bytes of 0x0102030405060708 expose any swapped order, and the length -1
    // must come out as eight 0xFF bytes.
    const std::vector<RangeRecord> records = {{0, 170, 5}, {170, 166, 0}, {0x0102030405060708, -1, 166}};
    const std::string expected = Le64(0) + Le64(170) + Le64(5) + Le64(170) + Le64(166) + Le64(0) +
                                 Le64(0x0102030405060708) + Le64(~0ull) + Le64(166) + std::string("\x03\0\0\0", 4);
    EXPECT_EQ(ns_LUX::EncodeTrailer(records, 3), expected);
    // Three records of 24 bytes make 72, so the substring drops the count and leaves records only.
    EXPECT_EQ(ns_LUX::DecodeRecords(expected.substr(0, 72)), records);
    EXPECT_EQ(ns_LUX::ResumeFileLength(1000, 6), 1000 + 144 + 4);
    // Even with no data, one record and the count take 24 + 4 = 28 bytes.
    EXPECT_EQ(ns_LUX::ResumeFileLength(0, 1), 28);
    EXPECT_EQ(ns_LUX::ResumePathFor("/d/setup.bin"), "/d/setup.bin.~P2S");
}

TEST(ResumeFile, CreateNullFileResults) {
    orb::test::TempTree tree;
    int error = -1;
    EXPECT_EQ(ns_LUX::CreateNullFile("", 10, error), ns_LUX::kNullFileEmptyPath);

    const std::string fresh = tree.Path("fresh.~P2S");
    EXPECT_EQ(ns_LUX::CreateNullFile(fresh, 1148, error), ns_LUX::kNullFileOk);
    EXPECT_EQ(SizeOf(fresh), 1148);
    EXPECT_EQ(orb::test::ReadAll(fresh), std::string(1148, '\0'));

    // An old file of that name is replaced, not reused.
    tree.Write("old.~P2S", std::string(5000, 'x'));
    EXPECT_EQ(ns_LUX::CreateNullFile(tree.Path("old.~P2S"), 100, error), ns_LUX::kNullFileOk);
    EXPECT_EQ(orb::test::ReadAll(tree.Path("old.~P2S")), std::string(100, '\0'));

    // Without a size the file starts empty.
    EXPECT_EQ(ns_LUX::CreateNullFile(tree.Path("empty.~P2S"), 0, error), ns_LUX::kNullFileOk);
    EXPECT_EQ(SizeOf(tree.Path("empty.~P2S")), 0);

    EXPECT_EQ(ns_LUX::CreateNullFile(tree.Path("missing/folder/x.~P2S"), 10, error), ns_LUX::kNullFileCannotCreate);
    EXPECT_NE(error, 0);
}

TEST(ResumeFile, CreateNullFileNeverWritesThroughALink) {
    orb::test::TempTree tree;
    tree.Write("precious.txt", "keep me");
    const std::string link = tree.Path("pkg.~P2S");
    ASSERT_EQ(::symlink(tree.Path("precious.txt").c_str(), link.c_str()), 0);
    int error = 0;
    EXPECT_EQ(ns_LUX::CreateNullFile(link, 64, error), ns_LUX::kNullFileOk);
    EXPECT_EQ(tree.Read("precious.txt"), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    // lstat looks at the name itself, where stat would follow a link, so a regular file here
    // proves that the link was replaced.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 64);
}

TEST(ResumeFile, CreateNullFileReportsAFullDiskAndLeavesNothing) {
    orb::test::TempTree tree;
    tree.Write("small/.keep", "");
    // Declared after the tree, so it is destroyed first and the mount is gone before the tree is
    // torn down.
    orb::test::SmallDisk disk(tree.Path("small"), "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    const std::string path = tree.Path("small/big.~P2S");
    int error = 0;
    EXPECT_EQ(ns_LUX::CreateNullFile(path, 3 * 1024 * 1024, error), ns_LUX::kNullFileNoSpace);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(SizeOf(path), -1);
    // 256 KiB fits on the 1 MiB disk only if the failed 3 MiB attempt gave its space back.
    EXPECT_EQ(ns_LUX::CreateNullFile(path, 256 * 1024, error), ns_LUX::kNullFileOk);
}

struct TrailerCase {
    const char* name;
    std::string bytes;  // whole resume file
    bool ok;
    const char* log;    // expected log text, "" for none
};

TEST(ResumeFile, ReadTrailerCases) {
    const std::vector<RangeRecord> two = {{0, 60, 10}, {60, 40, 40}};
    const std::string data(100, 'd');
    // The count is passed separately from the records, so it can disagree with them: 0 and 64 are
    // refused although two records were supplied. In the last case a count of 2 needs 2 * 24 + 4 =
    // 52 bytes, but the file has 8.
    const std::vector<TrailerCase> cases = {
        {"valid", data + ns_LUX::EncodeTrailer(two, 2), true, ""},
        {"count zero", data + ns_LUX::EncodeTrailer(two, 0), false, ""},
        {"count 64", data + ns_LUX::EncodeTrailer(two, 64), false, ""},
        {"shorter than the count", std::string("\x01\0", 2), false, "set base down info pointer failed!"},
        {"records cut off", std::string("\x02\0\0\0", 4) + std::string("\x02\0\0\0", 4), false,
         "set info pointer failed!"},
    };
    for (const TrailerCase& c : cases) {
        orb::test::TempTree tree;
        // A new capture for each case keeps an earlier case's message from satisfying this one.
        orb::test::LogCapture log;
        tree.Write("f.~P2S", c.bytes);
        int count = 0;
        std::vector<RangeRecord> records;
        EXPECT_EQ(ns_LUX::ReadTrailer(tree.Path("f.~P2S"), count, records), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(count, 2) << c.name;
            EXPECT_EQ(records, two) << c.name;
        }
        // An empty expected text skips the check; it does not demand a silent log.
        if (*c.log) {
            EXPECT_NE(log.Text().find(c.log), std::string::npos) << c.name << "\n" << log.Text();
        }
    }
    orb::test::TempTree tree;
    orb::test::LogCapture log;
    int count = 0;
    std::vector<RangeRecord> records;
    EXPECT_FALSE(ns_LUX::ReadTrailer(tree.Path("absent.~P2S"), count, records));
    EXPECT_NE(log.Text().find("read download info, open file failed!"), std::string::npos);
}

TEST(ResumeFile, WriteTrailerKeepsTheDataAndReadsBack) {
    orb::test::TempTree tree;
    const std::string path = tree.Path("w.~P2S");
    const std::string data = orb::test::PatternBytes(1000, 4);
    // The zeros reserve the trailer's 148 bytes in advance, since WriteTrailer refuses a file too
    // short to hold it.
    tree.Write("w.~P2S", data + std::string(6 * 24 + 4, '\0'));
    // The six lengths cover the data exactly: 170 + 5 * 166 = 1000.
    const std::vector<RangeRecord> six = {{0, 170, 170}, {170, 166, 3}, {336, 166, 0},
                                          {502, 166, 1}, {668, 166, 0}, {834, 166, 166}};
    ASSERT_TRUE(ns_LUX::WriteTrailer(path, six, 6, true));
    const std::string all = tree.Read("w.~P2S");
    ASSERT_EQ(all.size(), 1148u);
    EXPECT_EQ(all.substr(0, 1000), data);
    int count = 0;
    std::vector<RangeRecord> records;
    ASSERT_TRUE(ns_LUX::ReadTrailer(path, count, records));
    EXPECT_EQ(count, 6);
    EXPECT_EQ(records, six);
    // A file too short for the trailer is left alone.
    tree.Write("short.~P2S", "abc");
    EXPECT_FALSE(ns_LUX::WriteTrailer(tree.Path("short.~P2S"), six, 6, false));
    EXPECT_EQ(tree.Read("short.~P2S"), "abc");
}

TEST(ResumeFile, LoadedRangesMustFitTheFile) {
    struct Case {
        const char* name;
        std::vector<RangeRecord> records;
        std::int64_t size;
        bool fit;
    };
    // Each record is start, length, bytes written. Order is free and gaps are allowed: after the
    // split, 400 + 500 only touches the range at 900, and 100 to 400 belongs to no record. One
    // byte too many fails, as 500 + 501 = 1001. In the last case start + length exceeds the signed
    // 64-bit range, so a plain sum could wrap to a negative end and seem to fit.
    const std::vector<Case> cases = {
        {"the plan for 1000 bytes", {{0, 170, 0}, {170, 166, 166}, {336, 166, 2}, {502, 166, 0}, {668, 166, 0}, {834, 166, 0}}, 1000, true},
        {"after a split (gaps are complete bytes)", {{0, 100, 100}, {900, 100, 0}, {400, 500, 10}}, 1000, true},
        {"empty records", {{0, 0, 0}, {500, 500, 0}}, 1000, true},
        {"past the end", {{0, 500, 0}, {500, 501, 0}}, 1000, false},
        {"negative start", {{-1, 10, 0}}, 1000, false},
        {"written more than its length", {{0, 10, 11}}, 1000, false},
        {"negative written", {{0, 10, -1}}, 1000, false},
        {"overlapping", {{0, 600, 0}, {500, 500, 0}}, 1000, false},
        {"open-ended", {{0, -1, 0}}, 1000, false},
        {"no size", {{0, 10, 0}}, 0, false},
        {"start beyond a huge length", {{999, 0x7fffffffffffffff, 0}}, 1000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ns_LUX::RangesFitFile(c.records, c.size), c.fit) << c.name;
}

}  // namespace
