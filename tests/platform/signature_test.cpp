/*
 * Exercises signing a file by appending a footer with a version and a signature, and verifying it
 * by path or by open descriptor against a list of public key files. The tests write a payload,
 * sign it with SignFile, then alter the file, the key list or the descriptor and look at the
 * verdict. The fixture's key_ is the usual signer, while other_ is the wrong key or the second
 * signer. The digest pass test depends on its order of steps, since a finished pass influences
 * later checks of the same file.
 */
#include "platform/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/footer.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_keys.h"

namespace orb::platform {
namespace {

using orb::test::MakeTestKeyPair;
using orb::test::TempTree;
using orb::test::TestKeyPair;

// The standard fixes the output of mt19937 for a given seed, so a failing case can be repeated
// exactly, and different seeds give different contents of the same length.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

class SignatureTest : public ::testing::Test {
protected:
    // Runs before each test, so each one gets newly made key pairs in its own folder.
    void SetUp() override {
        key_ = MakeTestKeyPair(tree_.root(), "vendor");
        other_ = MakeTestKeyPair(tree_.root(), "other");
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        tree_.Write(name, bytes);
        return tree_.Path(name);
    }
    // Writes the payload over any file of that name and signs it in place. A failed signing is
    // recorded with its error text, yet the path is still returned, so the caller's later checks
    // may fail as well.
    std::string Signed(const std::string& name, const std::string& payload,
                       std::optional<FileVersion> version = FileVersion{1, 2, 3, 4}) {
        std::string path = Write(name, payload);
        std::string error;
        EXPECT_TRUE(SignFile(path, key_.private_pem, version, &error)) << error;
        return path;
    }

    TempTree tree_;
    TestKeyPair key_;
    TestKeyPair other_;
};

TEST_F(SignatureTest, SignedFilesVerifyWhateverTheirSize) {
    // The sizes sit on the edges of a 1 MiB block: nothing, part of one, exactly 1048576 bytes,
    // one byte into the second, and three full blocks with a remainder.
    struct Case {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"empty", 0},
        {"small", 100},
        {"one block", 1u << 20},
        {"one block and a byte", (1u << 20) + 1},
        {"several blocks", 3u * (1u << 20) + 12345},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload = RandomBytes(c.size, static_cast<unsigned>(c.size));
        std::string path = Signed("pkg.bin", payload);
        EXPECT_TRUE(VerifyFileSignature(path, {key_.public_pem}));
        auto bytes = ReadFile(path);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->substr(0, payload.size()), payload) << "the signed bytes stay as they were";
        auto footer = ParseFooter(*bytes);
        ASSERT_TRUE(footer);
        // signed_size is where the payload ends and the footer starts, even for the empty payload,
        // where it is 0.
        EXPECT_EQ(footer->signed_size, payload.size());
        EXPECT_FALSE(footer->signature.empty());
        EXPECT_EQ(FooterVersionText(path), "1.2.3.4");
    }
}

TEST_F(SignatureTest, SigningAgainReplacesTheFooterAndKeepsOrSetsTheVersion) {
    std::string payload = RandomBytes(5000, 1);
    // A file that already has an unsigned footer (as a branded installer has): its version stays.
    Footer unsigned_footer;
    // Numbers 1 and 2 are left at their default, which is why the text below reads 7.0.0.9.
    unsigned_footer.version[0] = 7;
    unsigned_footer.version[3] = 9;
    std::string path = Write("pkg.bin", payload + EncodeFooter(unsigned_footer));
    // No version is passed, so the one in the existing footer is taken over.
    ASSERT_TRUE(SignFile(path, key_.private_pem));
    EXPECT_EQ(FooterVersionText(path), "7.0.0.9");
    EXPECT_TRUE(VerifyFileSignature(path, {key_.public_pem}));
    auto first = ReadFooter(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->signed_size, payload.size()) << "the old footer is not signed as content";

    // Signed again with another key and a new version: one footer, only the new key verifies.
    ASSERT_TRUE(SignFile(path, other_.private_pem, FileVersion{8, 1, 0, 0}));
    auto second = ReadFooter(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->signed_size, payload.size());
    // A second footer left in the file would make it longer than this sum. The footer's size comes
    // from the parsed footer, so no signature length is assumed.
    EXPECT_EQ(FileSize(path), payload.size() + second->footer_size);
    EXPECT_EQ(FooterVersionText(path), "8.1.0.0");
    EXPECT_TRUE(VerifyFileSignature(path, {other_.public_pem}));
    // The new signature replaces the old one and is not added beside it.
    EXPECT_FALSE(VerifyFileSignature(path, {key_.public_pem}));

    // Without a footer and without a version: 0.0.0.0.
    std::string plain = Write("plain.bin", payload);
    ASSERT_TRUE(SignFile(plain, key_.private_pem));
    EXPECT_EQ(FooterVersionText(plain), "0.0.0.0");
}

TEST_F(SignatureTest, ChangedOrCutFilesDoNotVerify) {
    std::string payload = RandomBytes(200000, 2);
    std::string good = Signed("good.bin", payload);
    std::string bytes = *ReadFile(good);
    auto footer = ParseFooter(bytes);
    ASSERT_TRUE(footer);
    // The version starts right at payload.size() and takes eight bytes, with the signature after
    // it. The flips of the version and of the signature below rely on these offsets.
    const std::size_t sig_at = payload.size() + 8;

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Returns a changed copy and leaves bytes as it is, so each case differs from the signed file
    // in one bit only. XOR with 1 is sure to change the byte.
    auto flip = [&](std::size_t at) {
        std::string b = bytes;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    // Two cases keep an intact footer behind other content: one payload is a byte shorter, the
    // other has the same 200000 bytes of length but different values. Neither can be noticed from
    // the footer's form alone.
    std::vector<Case> cases = {
        {"first byte changed", flip(0)},
        {"middle byte changed", flip(payload.size() / 2)},
        {"last signed byte changed", flip(payload.size() - 1)},
        {"signature byte changed", flip(sig_at + footer->signature.size() / 2)},
        {"version number changed", flip(payload.size())},
        {"last byte cut", bytes.substr(0, bytes.size() - 1)},
        {"footer cut off", payload},
        {"signed bytes cut, footer kept", payload.substr(0, payload.size() - 1) + bytes.substr(payload.size())},
        {"byte appended after the footer", bytes + "x"},
        {"footer of another file", RandomBytes(200000, 3) + bytes.substr(payload.size())},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Write("case.bin", c.bytes);
        EXPECT_FALSE(VerifyFileSignature(path, {key_.public_pem}));
    }
    // The untouched file still verifies, so the refusals above come from the changes and not from
    // the key or the setup.
    EXPECT_TRUE(VerifyFileSignature(good, {key_.public_pem}));
}

TEST_F(SignatureTest, AFooterWithoutSignatureIsNotTrusted) {
    Footer f;
    f.version[0] = 1;
    std::string path = Write("unsigned.bin", "payload" + EncodeFooter(f));
    // The footer itself is well formed and can be read; the verification fails for want of a
    // signature.
    ASSERT_TRUE(ReadFooter(path));
    EXPECT_FALSE(VerifyFileSignature(path, {key_.public_pem}));
}

TEST_F(SignatureTest, OneMatchingKeyOfSeveralIsEnough) {
    std::string path = Signed("pkg.bin", RandomBytes(4096, 4));
    // These are proper key files of kinds that do not fit the signature, unlike garbage.pem, which
    // has the PEM frame but no decodable body.
    TestKeyPair rsa = MakeTestKeyPair(tree_.root(), "rsa", "RSA");
    TestKeyPair p384 = MakeTestKeyPair(tree_.root(), "p384", "EC", "P-384");
    std::string garbage = Write("garbage.pem", "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
    std::string missing = tree_.Path("missing.pem");

    // A key file that is missing, broken or of another kind is passed over and does not end the
    // search: in the third case the signing key comes fifth and still counts. An empty list
    // verifies nothing.
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        bool trusted;
    } cases[] = {
        {"the signing key", {key_.public_pem}, true},
        {"second of two", {other_.public_pem, key_.public_pem}, true},
        {"after unusable files", {missing, garbage, rsa.public_pem, p384.public_pem, key_.public_pem}, true},
        {"a wrong key", {other_.public_pem}, false},
        {"no key", {}, false},
        {"only unusable files", {missing, garbage, rsa.public_pem, p384.public_pem}, false},
        {"the private key file instead of the public one", {key_.private_pem}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order and the number of keys make no difference to the result, only whether one of
        // them matches.
        EXPECT_EQ(VerifyFileSignature(path, c.keys), c.trusted);
        // Failures leave nothing on the OpenSSL error queue for the TLS code of this thread.
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }
}

TEST_F(SignatureTest, SigningFailsWithoutAUsableKeyOrFile) {
    std::string path = Write("pkg.bin", "payload");
    TestKeyPair rsa = MakeTestKeyPair(tree_.root(), "rsa", "RSA");
    // The first three cases name a file that could be signed and fail on the key; the last two
    // have a good key and fail on the file.
    struct Case {
        const char* name;
        std::string file;
        std::string key;
    } cases[] = {
        {"missing key file", path, tree_.Path("missing.pem")},
        {"public key given", path, key_.public_pem},
        {"RSA key", path, rsa.private_pem},
        {"missing file", tree_.Path("missing.bin"), key_.private_pem},
        {"a folder", tree_.root(), key_.private_pem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(SignFile(c.file, c.key, std::nullopt, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }
    // Three attempts were aimed at this file, and it must hold the bare payload with no partial
    // footer.
    EXPECT_EQ(ReadFile(path), "payload") << "a failed signing leaves the file alone";
}

TEST_F(SignatureTest, TheOpenDescriptorIsWhatIsVerified) {
    std::string path = Signed("pkg.bin", RandomBytes(300000, 5));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An offset other than 0 shows two things at once: the check covers the file from its start
    // wherever the descriptor stands, and it does not move the position.
    ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
    EXPECT_TRUE(VerifyDescriptorSignature(fd, {key_.public_pem}));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17) << "positioned reads leave the offset alone";
    EXPECT_FALSE(VerifyDescriptorSignature(fd, {other_.public_pem}));

    // The path now names an unsigned file; the open descriptor still holds the signed one.
    std::string swapped = Write("swap.bin", "unsigned replacement");
    // rename puts another file under the name, while the open descriptor keeps the first one
    // alive. From here on the path and the descriptor lead to different contents.
    ASSERT_EQ(std::rename(swapped.c_str(), path.c_str()), 0);
    EXPECT_FALSE(VerifyFileSignature(path, {key_.public_pem}));
    EXPECT_TRUE(VerifyDescriptorSignature(fd, {key_.public_pem}));
    ::close(fd);

    // A tampered file seen through its descriptor.
    std::string bad = Signed("bad.bin", RandomBytes(1000, 6));
    std::string bytes = *ReadFile(bad);
    // Byte 10 lies within the 1000 payload bytes, so the footer stays readable and only the
    // content no longer fits the signature.
    bytes[10] ^= 0x40;
    ASSERT_TRUE(WriteFileReplace(bad, bytes));
    // Opened only after the replacement, since a descriptor from before could still refer to the
    // unaltered file.
    fd = ::open(bad.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(VerifyDescriptorSignature(fd, {key_.public_pem}));
    ::close(fd);

    // Descriptors that are no regular file.
    EXPECT_FALSE(VerifyDescriptorSignature(-1, {key_.public_pem}));
    // A directory can be opened for reading, so a valid descriptor alone is not enough to go on.
    int dir = ::open(tree_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_FALSE(VerifyDescriptorSignature(dir, {key_.public_pem}));
    ::close(dir);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A pipe has no offset, so positioned reads cannot work on it. The check has to return false
    // and not wait for data that nobody writes.
    EXPECT_FALSE(VerifyDescriptorSignature(pipe_fds[0], {key_.public_pem}));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// A reading pass hands its digest to the checks of that same unchanged file: they then verify
// what the pass saw (here a pass shown other bytes fails the check without a new read). A pass
// that missed bytes, or a file changed since, falls back to reading the file.
TEST_F(SignatureTest, TheDigestOfAReadingPassServesThatUnchangedFileOnly) {
    const std::string path = Signed("pass.bin", RandomBytes(300000, 7));
    const std::string bytes = *ReadFile(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Feeds the given bytes in blocks, the last one shorter if they do not divide evenly. The pass
    // object ends with the lambda, so whatever the later checks use must be kept outside it. The
    // fed bytes need not be those of the file, which lets the test tell a remembered digest from a
    // new read.
    auto pass = [&](std::string fed, std::size_t block, bool finish) {
        SignedDigestPass p(fd);
        for (std::size_t at = 0; at < fed.size(); at += block) p.Update(fed.data() + at, std::min(block, fed.size() - at));
        if (finish) p.Finish();
    };
    // Same length as the file with one payload bit changed, so the pass counts as complete but
    // arrives at another digest.
    std::string altered = bytes;
    altered[1000] ^= 0x01;

    pass(bytes, 65536, true);
    // This would hold with or without the remembered digest; the altered pass that follows is what
    // tells the two apart.
    EXPECT_TRUE(VerifyDescriptorSignature(fd, {key_.public_pem}));
    pass(altered, 4096, true);
    EXPECT_EQ(CheckDescriptorSignature(fd, {key_.public_pem}), SignatureCheck::Mismatch) << "the pass's digest is used";
    pass(bytes.substr(0, 200000), 65536, true);  // not every byte: the altered digest stays
    EXPECT_FALSE(VerifyDescriptorSignature(fd, {key_.public_pem}));

    // The file's modification time moves: the remembered digest no longer names it.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    int rw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(rw, 0);
    ASSERT_EQ(::futimens(rw, times), 0);
    ::close(rw);
    // The digest of the altered pass would still give a mismatch, so success here means that the
    // file was read again.
    EXPECT_TRUE(VerifyDescriptorSignature(fd, {key_.public_pem}));
    ::close(fd);

    // An unsigned file leaves the pass idle.
    const std::string plain = Write("plain.bin", "no footer here");
    fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pass("no footer here", 4, true);
    // The result has to be NoFooter and not Mismatch: with no footer there is no signature to
    // compare a digest with.
    EXPECT_EQ(CheckDescriptorSignature(fd, {key_.public_pem}), SignatureCheck::NoFooter);
    ::close(fd);
}

// Each number must fit 16 bits, so 65535 passes and 65536 does not. Leading zeros are accepted,
// while signs, empty parts, a trailing space and any count of parts other than four give no
// version at all.
TEST(FileVersionText, ParsesExactlyFourNumbers) {
    struct Case {
        const char* text;
        std::optional<FileVersion> version;
    } cases[] = {
        {"1.2.3.4", FileVersion{1, 2, 3, 4}},
        {"0.0.0.0", FileVersion{0, 0, 0, 0}},
        {"65535.65535.65535.65535", FileVersion{65535, 65535, 65535, 65535}},
        {"0001.2.3.4", FileVersion{1, 2, 3, 4}},
        {"65536.0.0.0", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2..4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseFileVersion(c.text), c.version) << c.text;
}

}  // namespace
}  // namespace orb::platform
