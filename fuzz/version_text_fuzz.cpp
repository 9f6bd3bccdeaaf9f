// Version texts from the runtime description, the product record and package footers, compared
// the way the installer decides what is newer. Input: two texts on two lines.
#include "app/sys_info.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts = orb::fuzz::Split(orb::fuzz::Text(data, size), '\n', 2);
    const std::string& a = parts[0];
    const std::string b = parts.size() > 1 ? parts[1] : std::string();
    const int ab = orb::CompareVersions(a, b);
    FUZZ_CHECK(ab >= -1 && ab <= 1);
    FUZZ_CHECK(orb::CompareVersions(b, a) == -ab);
    FUZZ_CHECK(orb::CompareVersions(a, a) == 0);
    return 0;
}
