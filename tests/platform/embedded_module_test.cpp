#include "platform/embedded_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace orb::platform {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Maps() { return ReadFile("/proc/self/maps"); }

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(EmbeddedModule, LoadsFromItsBytesAndExportsItsSymbolsToLaterModules) {
    const std::string image = ReadFile(EMBEDDED_MODULE_FIXTURE);
    ASSERT_GT(image.size(), 1000u);
    std::string error;
    const EmbeddedModule module = LoadEmbeddedModule("orb-fixture", Bytes(image), image.size(), &error);
    ASSERT_NE(module.handle, nullptr) << error;
    auto answer = reinterpret_cast<int (*)()>(module.Symbol("orb_fixture_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(module.Symbol("orb_fixture_missing"), nullptr);
    // Visible to what is loaded after it (the web module calls into the window module).
    EXPECT_NE(dlsym(RTLD_DEFAULT, "orb_fixture_answer"), nullptr);
    // Mapped from the anonymous memory file, not from the file the bytes were read from.
    const std::string maps = Maps();
    EXPECT_NE(maps.find("/memfd:orb-fixture"), std::string::npos) << maps;
    EXPECT_EQ(maps.find(EMBEDDED_MODULE_FIXTURE), std::string::npos) << maps;
}

TEST(EmbeddedModule, AnImageTheLoaderRefusesIsAnErrorNotACrash) {
    const std::string image = ReadFile(EMBEDDED_MODULE_FIXTURE);
    ASSERT_GT(image.size(), 1000u);
    const std::string garbage(4096, 'x');
    const std::string truncated = image.substr(0, 200);
    struct Case {
        const char* what;
        const unsigned char* bytes;
        std::size_t size;
    } cases[] = {
        {"no image", nullptr, 0},
        {"not an ELF file", Bytes(garbage), garbage.size()},
        {"a truncated module", Bytes(truncated), truncated.size()},
    };
    for (const Case& c : cases) {
        std::string error;
        const EmbeddedModule module = LoadEmbeddedModule("orb-refused", c.bytes, c.size, &error);
        EXPECT_EQ(module.handle, nullptr) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(module.Symbol("orb_fixture_answer"), nullptr) << c.what;
    }
}

}  // namespace
}  // namespace orb::platform
