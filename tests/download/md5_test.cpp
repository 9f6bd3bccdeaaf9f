#include "download/md5.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "download/verify.h"
#include "tests/download/range_worker_fixture.h"
#include "tests/support/temp_tree.h"

namespace ns_LUX {
namespace {

using orb::test::TempTree;

TEST(MD5, KnownDigests) {
    // RFC 1321, appendix A.5.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, digest] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(MD5::Of(text.data(), text.size()), digest);
    }
}

TEST(MD5, PiecesGiveTheDigestOfTheWholeAndFinalStartsAgain) {
    const std::string body = orb::test::PatternBody(1000003);
    MD5 md5;
    for (std::size_t at = 0; at < body.size(); at += 4099) md5.Update(body.data() + at, std::min<std::size_t>(4099, body.size() - at));
    EXPECT_EQ(md5.FinalHex(), MD5::Of(body.data(), body.size()));
    md5.Update("abc", 3);
    EXPECT_EQ(md5.FinalHex(), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(FileMd5, WholeFileOrNothing) {
    TempTree tree;
    const std::string big = orb::test::PatternBody(9 * 1024 * 1024 + 7, 3);  // more than two read blocks
    tree.Write("big.bin", big);
    tree.Write("empty.bin", "");
    tree.Write("dir/x", "x");
    ASSERT_EQ(::symlink(tree.Path("big.bin").c_str(), tree.Path("link.bin").c_str()), 0);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"big.bin", MD5::Of(big.data(), big.size())},
        {"empty.bin", "D41D8CD98F00B204E9800998ECF8427E"},
        {"missing.bin", ""},
        {"dir", ""},
        {"link.bin", ""},  // a link is not followed
    };
    for (const auto& [name, digest] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FileMd5(tree.Path(name)), digest);
    }
}

}  // namespace
}  // namespace ns_LUX
