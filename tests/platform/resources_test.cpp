/*
 * Exercises resource lookup that merges a table compiled into the program with a zip bundle
 * appended to an executable, and the writer that makes such executables. The fixture copies
 * /bin/true as a base, the tests append bundles to it with WriteBundledExecutable, load the result
 * with LoadAppendedBundle and then query Find. The layout they expect is base bytes, zip, zip size
 * in eight bytes, the magic ORBBNDL1 and, if the base had one, a footer. Resources is reached
 * through static calls and keeps its state between them, so the fixture resets it before and after
 * each test.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/footer.h"
#include "tests/support/temp_tree.h"

extern char** environ;

namespace orb::platform {
namespace {

namespace fs = std::filesystem;

const unsigned char kProduct[] = "<Product>compiled</Product>";
const unsigned char kLang[] = "<Lang/>";
const unsigned char kSkin[] = {'P', 'K', 0, 1, 2};
// The two strings drop their terminating NUL with sizeof - 1. kSkin is a plain byte array without
// a terminator, so its full size of 5 counts, embedded zero included.
const ResourceEntry kTable[] = {
    {"XML", 106, kProduct, sizeof kProduct - 1},
    {"XML", 131, kLang, sizeof kLang - 1},
    {"ZIPRES", 133, kSkin, sizeof kSkin},
};

// Encodes the size low byte first, whatever the host's byte order: 258 becomes 02 01 and six zero
// bytes. The trailers built by hand below depend on this order.
std::string U64(std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

// Gives a missing resource a visible text, so that it cannot be confused with a resource that
// exists but is empty, such as EXE/105 below.
std::string Text(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("<absent>"); }

// A file that cannot be opened reads as an empty string, so callers that need the difference must
// check for it, as SetUp does.
std::string ReadAll(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string out;
    if (!f) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Returns the program's exit code, or -1 if it could not be started, could not be waited for or
// was ended by a signal. posix_spawn reports failure through its return value, not through -1 and
// errno.
int RunProgram(const std::string& path) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Resources::Reset();
        // Must follow the Reset above, because Reset drops the compiled table too.
        Resources::SetCompiledTable(kTable, std::size(kTable));
        base_ = tree_.Path("base");
        fs::copy_file("/bin/true", base_);
        base_bytes_ = ReadAll(base_);
        ASSERT_FALSE(base_bytes_.empty());
    }
    void TearDown() override { Resources::Reset(); }

    // Returns a value, so it cannot use ASSERT_TRUE, which returns void. A failed build is
    // recorded as a test failure and the caller goes on with an empty zip.
    std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
        auto zip = BuildBundleZip(entries);
        EXPECT_TRUE(zip);
        return zip.value_or("");
    }

    orb::test::TempTree tree_;
    std::string base_;
    std::string base_bytes_;
};

TEST_F(ResourcesTest, CompiledTableLookup) {
    EXPECT_EQ(Text(Resources::Find("XML", 106)), "<Product>compiled</Product>");
    // Type names match without regard to case: the table holds "XML".
    EXPECT_EQ(Text(Resources::Find("xml", 131)), "<Lang/>");
    // The length is passed explicitly because the literal has a NUL at index 2; without it the
    // string would end after "PK".
    EXPECT_EQ(Text(Resources::Find("ZIPRES", 133)), std::string("PK\0\1\2", 5));
    EXPECT_FALSE(Resources::Find("XML", 200));
    EXPECT_FALSE(Resources::Find("PNG", 106));
    EXPECT_FALSE(Resources::Find("", 106));
    Resources::Reset();
    EXPECT_FALSE(Resources::Find("XML", 106));
}

TEST_F(ResourcesTest, BundleEntriesWinOverCompiledOnes) {
    std::string out = tree_.Path("branded");
    ASSERT_TRUE(WriteBundledExecutable(
        base_, Zip({{"XML/106", "<Product>bundle</Product>"}, {"PNG/136", "png bytes"}, {"EXE/105", ""}}), out));

    // Writing the file does not load it: the bundle counts only after LoadAppendedBundle.
    EXPECT_FALSE(Resources::Find("PNG", 136));
    ASSERT_TRUE(Resources::LoadAppendedBundle(out));
    EXPECT_EQ(Text(Resources::Find("XML", 106)), "<Product>bundle</Product>");
    EXPECT_EQ(Text(Resources::Find("PNG", 136)), "png bytes");
    // An entry with no content is found and empty, not absent.
    EXPECT_EQ(Text(Resources::Find("EXE", 105)), "");
    EXPECT_EQ(Text(Resources::Find("XML", 131)), "<Lang/>");  // not in the bundle: compiled one

    // The copy is still the program it was made from.
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permissions, which must leave the copy
    // executable for RunProgram below.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadAll(out).compare(0, base_bytes_.size(), base_bytes_), 0);
    EXPECT_EQ(RunProgram(out), 0);
}

TEST_F(ResourcesTest, PlainExecutableHasNoBundle) {
    // A file without a trailer and a file that does not exist give the same false, and the
    // compiled table goes on answering.
    EXPECT_FALSE(Resources::LoadAppendedBundle(base_));
    EXPECT_FALSE(Resources::LoadAppendedBundle(tree_.Path("absent")));
    EXPECT_EQ(Text(Resources::Find("XML", 106)), "<Product>compiled</Product>");
}

TEST_F(ResourcesTest, RebrandingReplacesTheOldBundle) {
    std::string first = tree_.Path("first"), second = tree_.Path("second");
    ASSERT_TRUE(WriteBundledExecutable(base_, Zip({{"XML/106", "one"}, {"PNG/136", "old image"}}), first));
    std::string zip2 = Zip({{"XML/106", "two"}});
    // The base here already carries a bundle. The writer has to cut it off first, or the new zip
    // would follow the old trailer instead of the plain program bytes.
    ASSERT_TRUE(WriteBundledExecutable(first, zip2, second));

    EXPECT_EQ(ReadAll(second), base_bytes_ + zip2 + U64(zip2.size()) + "ORBBNDL1");
    ASSERT_TRUE(Resources::LoadAppendedBundle(second));
    EXPECT_EQ(Text(Resources::Find("XML", 106)), "two");
    // Only the first bundle had this image, so finding it would mean that the two bundles were
    // merged.
    EXPECT_FALSE(Resources::Find("PNG", 136));

    // Branding in place works too: the base is read before the output is replaced.
    ASSERT_TRUE(WriteBundledExecutable(second, Zip({{"XML/106", "three"}}), second));
    ASSERT_TRUE(Resources::LoadAppendedBundle(second));
    EXPECT_EQ(Text(Resources::Find("XML", 106)), "three");
}

TEST_F(ResourcesTest, FooterVersionIsCarriedOverWithoutSignature) {
    Footer signed_footer;
    signed_footer.version[0] = 1;
    signed_footer.version[1] = 4;
    signed_footer.version[2] = 2;
    signed_footer.version[3] = 9;
    // Seventy filler bytes stand in the signature field. Branding changes the bytes in front of
    // the footer, so a signature could not stay valid and the output has to carry none.
    signed_footer.signature = std::string(70, 's');
    std::string signed_base = tree_.Path("signed");
    tree_.Write("signed", base_bytes_ + EncodeFooter(signed_footer));

    std::string out = tree_.Path("branded");
    std::string zip = Zip({{"XML/106", "branded"}});
    ASSERT_TRUE(WriteBundledExecutable(signed_base, zip, out));

    auto footer = ReadFooter(out);
    ASSERT_TRUE(footer);
    EXPECT_EQ(FooterVersionText(out).value_or(""), "1.4.2.9");
    EXPECT_TRUE(footer->signature.empty());
    std::string bytes = ReadAll(out);
    // The footer without a signature takes 20 bytes, and signed_size covers all that stands before
    // it, including the bundle's own size and magic.
    EXPECT_EQ(footer->signed_size, bytes.size() - 20);
    EXPECT_EQ(bytes.substr(0, footer->signed_size), base_bytes_ + zip + U64(zip.size()) + "ORBBNDL1");

    // The loader has to step over the footer to reach the bundle trailer, which is no longer at
    // the end of the file.
    ASSERT_TRUE(Resources::LoadAppendedBundle(out));
    EXPECT_EQ(Text(Resources::Find("XML", 106)), "branded");

    // Rebranding a branded and footed copy keeps one footer and one bundle.
    std::string again = tree_.Path("again");
    std::string zip2 = Zip({{"XML/106", "again"}});
    ASSERT_TRUE(WriteBundledExecutable(out, zip2, again));
    EXPECT_EQ(ReadAll(again), base_bytes_ + zip2 + U64(zip2.size()) + "ORBBNDL1" + EncodeFooter(*footer));
}

TEST_F(ResourcesTest, HostileTrailersAreRejected) {
    // Noise does not compress, so byte 500 lies inside the first entry's stored data.
    std::string noise;
    std::uint32_t x = 12345;
    // A fixed seed gives the same noise on each run. Unsigned arithmetic wraps by definition, and
    // the top byte is taken because the low bits of such a generator repeat after short periods.
    for (int i = 0; i < 2000; ++i) noise.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
    std::string zip = Zip({{"XML/106", noise}, {"PNG/136", "image"}});
    std::string corrupt = zip;
    // XOR with a nonzero value is sure to change the byte and keeps the length, so the trailer
    // still fits and only the entry's data is wrong.
    corrupt[500] = static_cast<char>(corrupt[500] ^ 0x55);
    // These two names differ only in case and so mean the same resource.
    std::string dup = Zip({{"XML/106", "a"}, {"xml/106", "b"}});
    // The end record of a zip is at least 22 bytes long, so losing 10 breaks it. The trailer
    // states the shortened size correctly, which leaves the zip itself as the reason to refuse.
    std::string truncated = zip.substr(0, zip.size() - 10);
    Footer footer;
    footer.version[0] = 1;
    const std::string foot = EncodeFooter(footer);
    // Base, zip, eight size bytes and eight magic bytes: the length of the whole file, which is
    // more than can precede the trailer.
    const std::uint64_t file_size = base_bytes_.size() + zip.size() + 16;

    struct Case {
        const char* name;
        std::string tail;  // appended to the base
    };
    // The size near 2^64 aims at overflow: 2^64 - 1 plus the 16 trailer bytes wraps to 15, which a
    // check written as a sum would accept.
    const Case cases[] = {
        {"size larger than the file", zip + U64(file_size) + "ORBBNDL1"},
        {"size near 2^64", zip + U64(~0ull) + "ORBBNDL1"},
        {"size zero", zip + U64(0) + "ORBBNDL1"},
        {"size one byte short", zip + U64(zip.size() - 1) + "ORBBNDL1"},
        {"bad magic", zip + U64(zip.size()) + "ORBBNDL2"},
        {"magic without size", "ORBBNDL1"},
        {"truncated zip", truncated + U64(truncated.size()) + "ORBBNDL1"},
        {"corrupt entry data", corrupt + U64(corrupt.size()) + "ORBBNDL1"},
        {"not a zip", std::string(100, 'n') + U64(100) + "ORBBNDL1"},
        {"bad size before a footer", zip + U64(file_size) + "ORBBNDL1" + foot},
        {"footer not last", zip + U64(zip.size()) + "ORBBNDL1" + foot + "x"},
        {"same resource twice", dup + U64(dup.size()) + "ORBBNDL1"},
    };

    std::string good = tree_.Path("good");
    ASSERT_TRUE(WriteBundledExecutable(base_, Zip({{"PNG/136", "good"}}), good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded anew for each case so that PNG/136 is present beforehand; otherwise its absence
        // after the failed load would prove nothing.
        ASSERT_TRUE(Resources::LoadAppendedBundle(good));
        std::string path = tree_.Path("hostile");
        tree_.Write("hostile", base_bytes_ + c.tail);
        EXPECT_FALSE(Resources::LoadAppendedBundle(path));
        // A failed load leaves no bundle: only compiled entries are found.
        EXPECT_FALSE(Resources::Find("PNG", 136));
        EXPECT_EQ(Text(Resources::Find("XML", 106)), "<Product>compiled</Product>");
    }
}

TEST_F(ResourcesTest, EntriesNotNamedTypeSlashIdAreIgnored) {
    std::string out = tree_.Path("branded");
    // Names that do not fit are skipped one by one and do not make the load fail. The id is read
    // as decimal, so 0136 is 136 and not the octal 94.
    ASSERT_TRUE(WriteBundledExecutable(base_,
                                       Zip({{"README", "text"},
                                            {"XML/abc", "x"},
                                            {"XML/", "x"},
                                            {"/106", "x"},
                                            {"XML/106/extra", "x"},
                                            {"XML/-5", "x"},
                                            {"PNG/0136", "leading zero"}}),
                                       out));
    ASSERT_TRUE(Resources::LoadAppendedBundle(out));
    EXPECT_EQ(Text(Resources::Find("XML", 106)), "<Product>compiled</Product>");
    EXPECT_EQ(Text(Resources::Find("PNG", 136)), "leading zero");
    EXPECT_FALSE(Resources::Find("XML", -5));
}

TEST_F(ResourcesTest, ViewsOutliveResetAndReload) {
    std::string a = tree_.Path("a"), b = tree_.Path("b");
    // Both contents have the same length, so a buffer reused by the second load would show up as
    // B's in the old view.
    ASSERT_TRUE(WriteBundledExecutable(base_, Zip({{"XML/106", std::string(5000, 'A')}}), a));
    ASSERT_TRUE(WriteBundledExecutable(base_, Zip({{"XML/106", std::string(5000, 'B')}}), b));
    ASSERT_TRUE(Resources::LoadAppendedBundle(a));
    auto view = Resources::Find("XML", 106);
    ASSERT_TRUE(view);
    // The view must keep its bytes alive or unchanged through the reset and the load of another
    // bundle.
    Resources::Reset();
    ASSERT_TRUE(Resources::LoadAppendedBundle(b));
    EXPECT_EQ(std::string(*view), std::string(5000, 'A'));
    EXPECT_EQ(Text(Resources::Find("XML", 106)), std::string(5000, 'B'));
}

TEST_F(ResourcesTest, WriteFailuresLeaveNothingBehind) {
    std::string valid = Zip({{"XML/106", "p"}});
    // The trailer claims 2^30 bytes of zip where only the program and "zz" precede it, so the old
    // bundle cannot be cut off and the writer has to refuse this base.
    tree_.Write("broken-base", base_bytes_ + "zz" + U64(1u << 30) + "ORBBNDL1");
    struct Case {
        const char* name;
        std::string base, zip, out_dir;
    };
    const Case cases[] = {
        {"base missing", tree_.Path("absent"), valid, tree_.Path("out1")},
        {"base is a folder", tree_.Path("out1"), valid, tree_.Path("out1")},
        {"zip empty", base_, "", tree_.Path("out1")},
        {"zip not a zip", base_, "not a zip at all", tree_.Path("out1")},
        {"zip truncated", base_, valid.substr(0, valid.size() / 2), tree_.Path("out1")},
        {"base carries a broken bundle", tree_.Path("broken-base"), valid, tree_.Path("out1")},
        {"output folder missing", base_, valid, tree_.Path("missing/deeper")},
    };
    // Only out1 is created. The folder missing/deeper stays absent, which is what makes the last
    // case fail.
    fs::create_directories(tree_.Path("out1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WriteBundledExecutable(c.base, c.zip, c.out_dir + "/branded"));
        std::error_code ec;
        // The error_code overload does not throw for the absent folder; that case skips the check.
        // Elsewhere the folder must be empty, which also rules out leftover temporary files.
        if (fs::is_directory(c.out_dir, ec)) {
            EXPECT_TRUE(fs::is_empty(c.out_dir));
        }
    }
}

TEST(BundleEntryNameTest, TypeSlashId) {
    EXPECT_EQ(BundleEntryName("ZIPRES", 133), "ZIPRES/133");
    EXPECT_EQ(BundleEntryName("ICON", 101), "ICON/101");
}

}  // namespace
}  // namespace orb::platform
