/*
 * Checks the last step of a download: the trailer is cut off the resume file, the rest is compared
 * with a list of digests, and a file that passes is renamed to the target. Finish builds a
 * temporary tree and a FinishContext whose callbacks write back into it. A test lays out files,
 * calls HandleDownloadFinished with the result of the attempt, then compares the returned result,
 * the notes and what is on disk.
 */
#include "download/verify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "download/md5.h"
#include "platform/files.h"
#include "tests/download/http_fixture.h"

namespace ns_LUX {
namespace {

using orb::test::LogCapture;
using orb::test::TempTree;

// The digest of "abc", the data that ResumeBytes() puts before its trailer. kOther is well formed
// but belongs to other data.
constexpr const char* kAbc = "900150983CD24FB0D6963F7D28E17F72";
constexpr const char* kOther = "0CC175B9C0F1B6A831C399E269772661";

TEST(CheckFileMd5, DigestListRules) {
    struct Case {
        const char* list;
        bool first_only;
        bool match;
    };
    const std::string abc = kAbc;
    // With first_only just the text before the first comma counts, so a leading comma means no
    // match. Otherwise empty entries are skipped and any entry may match. Entries compare whole
    // and by case: one character less or more fails.
    const std::vector<Case> cases = {
        {"900150983CD24FB0D6963F7D28E17F72", true, true},
        {"900150983CD24FB0D6963F7D28E17F72", false, true},
        {"0CC175B9C0F1B6A831C399E269772661,900150983CD24FB0D6963F7D28E17F72", false, true},
        {"0CC175B9C0F1B6A831C399E269772661,900150983CD24FB0D6963F7D28E17F72", true, false},
        {",900150983CD24FB0D6963F7D28E17F72", true, false},
        {",900150983CD24FB0D6963F7D28E17F72", false, true},
        {",,0CC175B9C0F1B6A831C399E269772661,,900150983CD24FB0D6963F7D28E17F72,", false, true},
        {"900150983cd24fb0d6963f7d28e17f72", false, false},  // the list is upper-cased before
        {"900150983CD24FB0D6963F7D28E17F7", false, false},
        {"900150983CD24FB0D6963F7D28E17F72X", false, false},
        {"", false, false},
        {",", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + (c.first_only ? " first-only" : ""));
        int matched = 0;
        EXPECT_EQ(CheckFileMd5(abc, c.list, c.first_only, [&] { ++matched; }), c.match);
        // The callback runs once on a match and not at all without one.
        EXPECT_EQ(matched, c.match ? 1 : 0);
    }
    // An empty digest must not match the empty entry between the two commas.
    EXPECT_FALSE(CheckFileMd5("", "A,,B", false));
}

struct Note {
    int type, detail, code;
    std::string text;
};

// Initialisers run in declaration order: tree must come before target, and target before resume.
// The lambdas in Context() capture this, so the object must stay in place as long as a context
// made from it is used.
struct Finish {
    TempTree tree;
    LogCapture log;
    std::string target = tree.Path("dl/setup.bin");
    std::string resume = target + ".~P2S";
    std::vector<Note> notes;
    int trailer_saves = 0;

    FinishContext Context(const std::string& list, bool md5_check = true) {
        FinishContext ctx;
        ctx.resume_path = resume;
        ctx.target_path = target;
        // The length of "abc", and so the place of the cut: ResumeBytes() is 3 + 24 + 4 = 31
        // bytes, and the last 28 are trailer.
        ctx.file_size = 3;
        ctx.md5_check = md5_check;
        ctx.md5_list = list;
        ctx.write_download_info = [this] {
            ++trailer_saves;
            return true;
        };
        ctx.notify = [this](int type, int detail, int code, const std::string& text) {
            notes.push_back({type, detail, code, text});
        };
        return ctx;
    }
    std::vector<int> Types() const {
        std::vector<int> out;
        for (const auto& n : notes) out.push_back(n.type);
        return out;
    }
};

// "abc" followed by a trailer of one range record and its count.
std::string ResumeBytes() { return std::string("abc") + std::string(24, '\x01') + std::string("\x01\0\0\0", 4); }

TEST(HandleDownloadFinished, OnlyAVerifiedFileTakesTheTargetName) {
    // In types, 11 is the note that carries the computed digest and 12 the one for a match; the 11
    // in result is a separate code for a failed check. A list under 4 characters or a check
    // switched off gives no notes, and the file is accepted.
    struct Case {
        const char* name;
        std::string list;
        bool md5_check;
        int result;
        std::vector<int> types;
        bool target_is_download;
    };
    const std::vector<Case> cases = {
        {"first digest matches", std::string(kAbc) + "," + kOther, true, 0, {11, 12}, true},
        {"second digest matches", std::string(kOther) + "," + kAbc, true, 0, {11, 12}, true},
        {"list beginning with a comma", std::string(",") + kAbc, true, 0, {11, 12}, true},
        {"no digest matches", std::string(kOther) + "," + kOther, true, 11, {11}, false},
        {"list shorter than 4 characters", "AB", true, 0, {}, true},
        {"MD5 check off", kOther, false, 0, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Finish f;
        // The old target shows which way it went: "abc" replaces it on success, and it stays after
        // a failed check.
        f.tree.Write("dl/setup.bin", "old");
        f.tree.Write("dl/setup.bin.~P2S", ResumeBytes());
        EXPECT_EQ(HandleDownloadFinished(0, f.Context(c.list, c.md5_check)), c.result);
        EXPECT_EQ(f.Types(), c.types);
        EXPECT_EQ(f.trailer_saves, 0);
        if (!c.types.empty()) {
            EXPECT_EQ(f.notes[0].text, kAbc);
        }
        // Gone in every row: renamed on success, deleted when no digest matched.
        EXPECT_FALSE(orb::platform::PathExists(f.resume));
        EXPECT_EQ(f.tree.Read("dl/setup.bin"), c.target_is_download ? "abc" : "old");
        if (c.result == 11) {
            EXPECT_NE(f.log.Text().find("handle download finished, check file md5 failed!"), std::string::npos);
        }
    }
}

TEST(HandleDownloadFinished, FailedAttemptSavesTheTrailerOnly) {
    Finish f;
    f.tree.Write("dl/setup.bin.~P2S", ResumeBytes());
    // A result other than 0 is passed through. No digest is computed, and the resume file stays
    // whole for the next attempt.
    EXPECT_EQ(HandleDownloadFinished(14, f.Context(kAbc)), 14);
    EXPECT_EQ(f.trailer_saves, 1);
    EXPECT_TRUE(f.notes.empty());
    EXPECT_EQ(f.tree.Read("dl/setup.bin.~P2S"), ResumeBytes());
    EXPECT_FALSE(orb::platform::PathExists(f.target));
    const std::string text = f.log.Text();
    EXPECT_NE(text.find("handle download finished, begin result=[14]"), std::string::npos);
    EXPECT_NE(text.find("handle download finished, end result=[14]"), std::string::npos);
}

TEST(HandleDownloadFinished, FileOperationFailures) {
    // Missing resume file: cannot cut (kind 4).
    {
        Finish f;
        // Creates the dl folder, so that the resume file is the one thing missing.
        f.tree.Write("dl/other", "");
        EXPECT_EQ(HandleDownloadFinished(0, f.Context(kAbc)), 9);
        ASSERT_EQ(f.notes.size(), 1u);
        EXPECT_EQ(f.notes[0].type, 13);
        EXPECT_EQ(f.notes[0].detail, 4);
        EXPECT_NE(f.notes[0].code, 0);
        EXPECT_NE(f.log.Text().find("handle download finished, read size failed! error=["), std::string::npos);
    }
    // A resume path that is a link: never followed, the link's target is left alone.
    {
        Finish f;
        f.tree.Write("elsewhere.bin", ResumeBytes());
        f.tree.Write("dl/x", "");
        ASSERT_EQ(::symlink(f.tree.Path("elsewhere.bin").c_str(), f.resume.c_str()), 0);
        EXPECT_EQ(HandleDownloadFinished(0, f.Context(kAbc)), 9);
        EXPECT_EQ(f.tree.Read("elsewhere.bin"), ResumeBytes());
        EXPECT_FALSE(orb::platform::PathExists(f.target));
    }
    // The target name is taken by a folder with content: the rename fails (kind 2); the cut
    // file stays as the resume file for the next attempt.
    {
        Finish f;
        f.tree.Write("dl/setup.bin.~P2S", ResumeBytes());
        // A file cannot be renamed over a folder. By then the cut and the digest check are done,
        // hence the notes 11 and 12 before 13 and the resume file without its trailer.
        f.tree.Write("dl/setup.bin/inside", "x");
        EXPECT_EQ(HandleDownloadFinished(0, f.Context(kAbc)), 9);
        ASSERT_EQ(f.Types(), (std::vector<int>{11, 12, 13}));
        EXPECT_EQ(f.notes[2].detail, 2);
        EXPECT_EQ(f.tree.Read("dl/setup.bin.~P2S"), "abc");
        EXPECT_NE(f.log.Text().find("handle download finished, rename failed! error=["), std::string::npos);
    }
}

TEST(HandleDownloadFinished, EmptyDownloadHasTheEmptyDigest) {
    Finish f;
    // Nothing but a 28-byte trailer: cutting at 0 leaves an empty file, and the digest is taken of
    // that. The size must therefore be set to 0 below in place of the 3 from Context().
    f.tree.Write("dl/setup.bin.~P2S", std::string(28, '\0'));
    FinishContext ctx = f.Context("D41D8CD98F00B204E9800998ECF8427E");
    ctx.file_size = 0;
    EXPECT_EQ(HandleDownloadFinished(0, ctx), 0);
    EXPECT_EQ(f.tree.Read("dl/setup.bin"), "");
    ASSERT_FALSE(f.notes.empty());
    EXPECT_EQ(f.notes[0].text, "D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
}  // namespace ns_LUX
