// The offline copy's manifest: what is written reads back, and a manifest that could send a
// file name outside the folder or carries no usable digest is refused.
#include "install/offline_layout.h"

#include <gtest/gtest.h>

namespace orb {
namespace {

// One valid manifest serves both halves. It is written and read back field by field, and then
// copies of it with a single fault each must be refused.
TEST(OfflineManifest, RoundTripAndRefusals) {
    OfflineManifest m;
    m.product_id = "1234";
    m.runtime = "<kvrp><downloader/></kvrp>";
    m.packages.push_back({1234, "product", "Kestrelvane Sample", "setup.bin", 4096, "0123456789ABCDEF0123456789ABCDEF"});
    std::string error;
    // The assertion on the result comes before any use of it, because ParseManifest returns an
    // empty optional on refusal and the lines after it dereference it.
    const std::optional<OfflineManifest> back = ParseManifest(ManifestText(m), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->runtime, m.runtime);
    ASSERT_EQ(back->packages.size(), 1u);
    EXPECT_EQ(back->packages[0].file, "setup.bin");
    EXPECT_EQ(back->packages[0].size, 4096);
    EXPECT_EQ(back->packages[0].task_id, 1234);

    // Captures m by reference but alters a copy, so the cases cannot affect each other. Passing a
    // good name, a good digest and size 1 for the other arguments leaves one fault per text.
    auto with = [&](const std::string& file, const std::string& md5, std::int64_t size) {
        OfflineManifest bad = m;
        bad.packages[0].file = file;
        bad.packages[0].md5 = md5;
        bad.packages[0].size = size;
        return ManifestText(bad);
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", "{"},
        {"another format", R"({"format": 2, "runtime": "x", "packages": []})"},
        {"no runtime", R"({"format": 1, "packages": []})"},
        {"a path", with("../../etc/shadow", "0123456789ABCDEF0123456789ABCDEF", 1)},
        {"a hidden name", with(".profile", "0123456789ABCDEF0123456789ABCDEF", 1)},
        {"a sub-folder", with("a/b.bin", "0123456789ABCDEF0123456789ABCDEF", 1)},
        {"no digest", with("setup.bin", "", 1)},
        {"a short digest", with("setup.bin", "0123", 1)},
        {"a negative size", with("setup.bin", "0123456789ABCDEF0123456789ABCDEF", -1)},
    };
    // The reason starts empty for each case, so a refusal that leaves it unset fails here and
    // cannot borrow the text of the case before.
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(ParseManifest(c.text, why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

}  // namespace
}  // namespace orb
