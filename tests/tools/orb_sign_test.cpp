/*
 * Runs the orb-sign program on files in a temporary tree, both to sign them and to verify them,
 * and compares the result with what the platform library reads from the same file. Signing changes
 * the file in place by giving it a footer with a version and a signature, so verifying tests must
 * sign first. The fixture supplies two unrelated key pairs, which lets a test tell a good
 * signature from one made by somebody else. Exit code 0 means signed or verified, 1 a failed check
 * or unusable input, and 2 a bad command line.
 */
#include <gtest/gtest.h>

#include <cstdlib>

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

// A fresh tree, two new key pairs and an unsigned file are made for each test, so signing in one
// test cannot affect another. Despite their names, the private_pem members hold paths of key
// files, not the key text.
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
    // Writes the key list as given into a settings file and returns its path. The same file name
    // is used each time, so a new call replaces the previous settings.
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

    // The list is separated by commas, blanks around an entry are dropped, and one matching key is
    // enough. A list with nothing but blanks must fail: having no key to check against is not a
    // pass.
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
    // The elements are left open, so the file is not well-formed XML and the check must fail
    // instead of going on without keys.
    tree_.Write("broken.xml", "<settings><trusted_public_keys>");
    EXPECT_EQ(Sign({"--verify", "--settings", tree_.Path("broken.xml"), file_}).code, 1);
}

// Each way a check fails has its own message: a changed file, a file without footer, a footer
// without signature, a missing file, and key files that are missing or of the wrong kind.
TEST_F(OrbSignTest, EachVerifyFailureIsNamed) {
    ASSERT_EQ(Sign({"--key", key_.private_pem, file_}).code, 0);
    std::string bytes = *orb::platform::ReadFile(file_);
    // The file consists of the letter p, so this really changes a byte. It lies in the body, which
    // leaves the footer readable and makes the signature check itself fail.
    bytes[100] = 'q';
    tree_.Write("tampered.bin", bytes);
    tree_.Write("unsigned.bin", "no footer here");
    // A footer may hold a version with an empty signature. Such a file gets its own message,
    // different from that of a file with no footer.
    orb::platform::Footer versioned;
    versioned.version[0] = 1;
    tree_.Write("versioned.bin", "body" + orb::platform::EncodeFooter(versioned));
    const auto rsa = orb::test::MakeTestKeyPair(tree_.root(), "rsa", "RSA");
    struct Case {
        std::string file, keys;
        const char* out;  // part of stdout
        const char* err;  // part of stderr
    } cases[] = {
        {"tampered.bin", key_.public_pem, "signature not verified: the file changed after signing", ""},
        {"pkg.bin", other_.public_pem, "or was signed with a key not given", ""},
        {"unsigned.bin", key_.public_pem, "not signed (no ORB footer", ""},
        {"versioned.bin", key_.public_pem, "holds a version but no signature", ""},
        {"missing.bin", key_.public_pem, "", "missing.bin: no such file"},
        {"pkg.bin", tree_.Path("missing.pem"), "", "missing.pem cannot be read: No such file or directory"},
        {"pkg.bin", key_.private_pem, "", "is a private key; --keys takes public keys"},
        {"pkg.bin", rsa.public_pem, "", "is an RSA key; ORB signatures are ECDSA P-256"},
        {"pkg.bin", tree_.Path("pkg.bin"), "", "holds no PEM key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " with " + c.keys);
        ToolResult v = Sign({"--verify", "--keys", c.keys, tree_.Path(c.file)});
        EXPECT_EQ(v.code, 1) << v.out;
        // An empty expected text is found in any string, so a case tests just the stream for which
        // it gives a text.
        EXPECT_NE(v.out.find(c.out), std::string::npos) << v.out;
        EXPECT_NE(v.err.find(c.err), std::string::npos) << v.err;
    }
}

TEST_F(OrbSignTest, SigningErrorsAreNamedAndLeaveTheFileAlone) {
    // The contents are kept to prove at the end that none of the failed attempts touched the file.
    const std::string before = *orb::platform::ReadFile(file_);
    const auto rsa = orb::test::MakeTestKeyPair(tree_.root(), "rsa", "RSA");
    // P-384 and secp384r1 are two names for one curve, and the tool's message uses the second.
    const auto k384 = orb::test::MakeTestKeyPair(tree_.root(), "p384", "EC", "P-384");
    // The vendor's key with a pass phrase, as `openssl pkey -aes256` writes it.
    const std::string encrypted = tree_.Path("encrypted.pem");
    // This needs the openssl command on the machine. It is an ASSERT because the encrypted key
    // case below would otherwise fail for lack of its file. The quotes keep the shell from
    // splitting the paths.
    ASSERT_EQ(std::system(("openssl pkey -in '" + key_.private_pem + "' -aes256 -passout pass:secret -out '" + encrypted +
                           "' 2>/dev/null").c_str()),
              0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"missing key", {"--key", tree_.Path("none.pem"), file_}, "none.pem cannot be read: No such file"},
        {"public key as private key", {"--key", key_.public_pem, file_}, "is a public key; signing needs the private key"},
        {"RSA key", {"--key", rsa.private_pem, file_}, "is an RSA key; ORB signatures are ECDSA P-256"},
        {"other curve", {"--key", k384.private_pem, file_}, "is an EC key on curve secp384r1; ORB signatures use P-256"},
        {"encrypted key", {"--key", encrypted, file_}, "is an encrypted private key; orb-sign needs it unencrypted"},
        {"not a key", {"--key", file_, file_}, "holds no PEM key"},
        {"missing file", {"--key", key_.private_pem, tree_.Path("none.bin")}, "none.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = Sign(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // ReadFile returns an optional, so the comparison also fails if the file has disappeared or
    // cannot be read.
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
    // The cases with a valid key and file would have signed it if the command line were checked
    // too late, so unchanged contents show that checking comes first.
    EXPECT_EQ(orb::platform::ReadFile(file_), before);

    ToolResult help = Sign({"--help"});
    // Asked for directly, the usage text goes to stdout with exit 0, not to stderr as in the cases
    // above.
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: orb-sign --key"), std::string::npos);
}

}  // namespace
