#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/footer.h"
#include "platform/signature.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_keys.h"

namespace {

using orb::test::ToolResult;

class OrbSignTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = orb::test::MakeTestKeyPair(tree_.root(), "vendor");
        other_ = orb::test::MakeTestKeyPair(tree_.root(), "other");
        tree_.Write("pkg.bin", std::string(70000, 'p'));
        file_ = tree_.Path("pkg.bin");
    }
    ToolResult Sign(const std::vector<std::string>& args) {
        std::vector<std::string> all{ORB_TOOL_ORB_SIGN};
        all.insert(all.end(), args.begin(), args.end());
        return orb::test::RunTool(all, tree_.root());
    }
    std::string Settings(const std::string& keys) {
        tree_.Write("settings.xml", "<settings><trusted_public_keys>" + keys + "</trusted_public_keys></settings>");
        return tree_.Path("settings.xml");
    }

    orb::test::TempTree tree_;
    orb::test::TestKeyPair key_;
    orb::test::TestKeyPair other_;
    std::string file_;
};

TEST_F(OrbSignTest, SignsWithVersionAndVerifiesAgainstGivenKeys) {
    ToolResult s = Sign({"--key", key_.private_pem, "--version", "3.2.1.0", file_});
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_NE(s.out.find("version 3.2.1.0"), std::string::npos) << s.out;
    EXPECT_EQ(orb::platform::FooterVersionText(file_), "3.2.1.0");
    // What the tool wrote is what the library trusts.
    EXPECT_TRUE(orb::platform::VerifyFileSignature(file_, {key_.public_pem}));

    struct Case {
        const char* name;
        std::string keys;
        int code;
    } cases[] = {
        {"the signing key", key_.public_pem, 0},
        {"second of two, with blanks", other_.public_pem + " , " + key_.public_pem, 0},
        {"a wrong key", other_.public_pem, 1},
        {"a missing key file", tree_.Path("none.pem"), 1},
        {"an empty list", " , ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult v = Sign({"--verify", "--keys", c.keys, file_});
        EXPECT_EQ(v.code, c.code) << v.out << v.err;
        if (c.code == 0) {
            EXPECT_NE(v.out.find("signature verified, version 3.2.1.0"), std::string::npos) << v.out;
        }
    }

    // Signing again without --version keeps the version.
    ASSERT_EQ(Sign({"--key", other_.private_pem, file_}).code, 0);
    EXPECT_EQ(orb::platform::FooterVersionText(file_), "3.2.1.0");
    EXPECT_EQ(Sign({"--verify", "--keys", other_.public_pem, file_}).code, 0);
    EXPECT_EQ(Sign({"--verify", "--keys", key_.public_pem, file_}).code, 1);
}

TEST_F(OrbSignTest, VerifiesAgainstTheKeysOfASettingsFile) {
    ASSERT_EQ(Sign({"--key", key_.private_pem, file_}).code, 0);
    struct Case {
        const char* name;
        std::string keys;
        int code;
    } cases[] = {
        {"trusted", other_.public_pem + "," + key_.public_pem, 0},
        {"not trusted", other_.public_pem, 1},
        {"no keys", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult v = Sign({"--verify", "--settings", Settings(c.keys), file_});
        EXPECT_EQ(v.code, c.code) << v.out << v.err;
    }
    tree_.Write("broken.xml", "<settings><trusted_public_keys>");
    EXPECT_EQ(Sign({"--verify", "--settings", tree_.Path("broken.xml"), file_}).code, 1);
}

TEST_F(OrbSignTest, TamperedAndUnsignedFilesAreNotVerified) {
    ASSERT_EQ(Sign({"--key", key_.private_pem, file_}).code, 0);
    std::string bytes = *orb::platform::ReadFile(file_);
    bytes[100] = 'q';
    tree_.Write("tampered.bin", bytes);
    tree_.Write("unsigned.bin", "no footer here");
    for (const char* name : {"tampered.bin", "unsigned.bin", "missing.bin"}) {
        SCOPED_TRACE(name);
        ToolResult v = Sign({"--verify", "--keys", key_.public_pem, tree_.Path(name)});
        EXPECT_EQ(v.code, 1) << v.out;
    }
}

TEST_F(OrbSignTest, SigningErrorsLeaveTheFileAlone) {
    const std::string before = *orb::platform::ReadFile(file_);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"missing key", {"--key", tree_.Path("none.pem"), file_}},
        {"public key as private key", {"--key", key_.public_pem, file_}},
        {"missing file", {"--key", key_.private_pem, tree_.Path("none.bin")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = Sign(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(orb::platform::ReadFile(file_), before);
}

TEST_F(OrbSignTest, UsageErrors) {
    const std::string before = *orb::platform::ReadFile(file_);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"nothing", {}},
        {"no file", {"--key", key_.private_pem}},
        {"two files", {"--key", key_.private_pem, file_, file_}},
        {"no key", {file_}},
        {"key without value", {"--key"}},
        {"bad version", {"--key", key_.private_pem, "--version", "1.2.3", file_}},
        {"version too large", {"--key", key_.private_pem, "--version", "1.2.3.65536", file_}},
        {"key with verify", {"--verify", "--key", key_.private_pem, file_}},
        {"keys without verify", {"--key", key_.private_pem, "--keys", key_.public_pem, file_}},
        {"unknown option", {"--force", file_}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = Sign(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    EXPECT_EQ(orb::platform::ReadFile(file_), before);

    ToolResult help = Sign({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: orb-sign --key"), std::string::npos);
}

}  // namespace
