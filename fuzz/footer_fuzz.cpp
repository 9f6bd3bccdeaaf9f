// The footer of a package or branded installer: read from bytes and from the file's tail, the
// two readers agree, a footer read encodes back to the bytes it came from, and no signature in
// it verifies against a key made here (the input cannot have been signed with it).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/footer.h"
#include "platform/signature.h"

namespace {

std::string& KeyPath() {
    static std::string path;
    return path;
}

void RemoveKey() { unlink(KeyPath().c_str()); }

// A fresh P-256 public key in a PEM file of this process.
const std::string& PublicKeyFile() {
    std::string& path = KeyPath();
    if (!path.empty()) return path;
    std::string name = orb::fuzz::TempTemplate("orb-fuzz-key");
    int fd = mkstemp(name.data());
    FUZZ_CHECK(fd >= 0);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    FUZZ_CHECK(key != nullptr);
    std::FILE* f = fdopen(fd, "w");
    FUZZ_CHECK(f && PEM_write_PUBKEY(f, key) == 1);
    std::fclose(f);
    EVP_PKEY_free(key);
    path = name;
    std::atexit(RemoveKey);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& key = PublicKeyFile();
    const std::string bytes = orb::fuzz::Text(data, size);
    const std::string& path = orb::fuzz::WriteInputFile(bytes);
    std::optional<orb::platform::Footer> parsed = orb::platform::ParseFooter(bytes);
    std::optional<orb::platform::Footer> read = orb::platform::ReadFooter(path);
    FUZZ_CHECK(parsed.has_value() == read.has_value());
    FUZZ_CHECK(!orb::platform::VerifyFileSignature(path, {key}));
    if (!parsed) return 0;
    FUZZ_CHECK(std::memcmp(parsed->version, read->version, sizeof parsed->version) == 0);
    FUZZ_CHECK(parsed->signature == read->signature);
    FUZZ_CHECK(parsed->signed_size == read->signed_size && parsed->footer_size == read->footer_size);
    FUZZ_CHECK(parsed->signed_size + parsed->footer_size == size);
    FUZZ_CHECK(orb::platform::EncodeFooter(*parsed) == bytes.substr(static_cast<std::size_t>(parsed->signed_size)));
    return 0;
}
