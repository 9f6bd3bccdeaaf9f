/*
 * Checks that a package is accepted only if it is signed with one of the public keys in the
 * settings. The fixture makes two key pairs and two files with the same 10000 bytes, one signed
 * with the first key and one left unsigned, so only the signature tells them apart. Each case
 * loads its own key list before it asks for the verdict.
 */
#include "install/package_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/settings.h"
#include "platform/signature.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_keys.h"

namespace orb {
namespace {

class PackageTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        vendor_ = test::MakeTestKeyPair(tree_.root(), "vendor");
        other_ = test::MakeTestKeyPair(tree_.root(), "other");
        tree_.Write("pkg.bin", std::string(10000, 'x'));
        ASSERT_TRUE(platform::SignFile(tree_.Path("pkg.bin"), vendor_.private_pem));
        tree_.Write("unsigned.bin", std::string(10000, 'x'));
    }
    void TearDown() override { Settings::Reset(); }

    // Loads the keys first, because the verdict depends on the current settings. The function
    // under test takes an open descriptor as well as the path.
    bool Trusted(const std::string& keys, const std::string& file) {
        EXPECT_TRUE(Settings::LoadFromXml("<settings><trusted_public_keys>" + keys + "</trusted_public_keys></settings>"));
        int fd = ::open(tree_.Path(file).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        bool trusted = IsPackageTrusted(fd, tree_.Path(file));
        ::close(fd);
        return trusted;
    }

    test::TempTree tree_;
    test::TestKeyPair vendor_;
    test::TestKeyPair other_;
};

TEST_F(PackageTrustTest, OnlyPackagesSignedWithAKeyOfTheSettingsAreTrusted) {
    struct Case {
        const char* name;
        // Several keys are separated by a comma; an empty list accepts no package.
        std::string keys;
        const char* file;
        bool trusted;
    } cases[] = {
        {"signed, key listed", vendor_.public_pem, "pkg.bin", true},
        {"signed, key second in the list", other_.public_pem + ", " + vendor_.public_pem, "pkg.bin", true},
        {"signed, key not listed", other_.public_pem, "pkg.bin", false},
        {"signed, no keys configured", "", "pkg.bin", false},
        {"unsigned", vendor_.public_pem, "unsigned.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Trusted(c.keys, c.file), c.trusted);
    }
}

}  // namespace
}  // namespace orb
