// The resource bundle appended to a branded installer (zip, size, magic, then maybe a footer).
#include "fuzz/fuzz_support.h"
#include "platform/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bundle = orb::platform::ReadAppendedBundle(orb::fuzz::WriteInputFile(orb::fuzz::Text(data, size)));
    if (!bundle) return 0;
    for (const auto& [key, bytes] : *bundle) {
        FUZZ_CHECK(!key.first.empty() && key.second >= 0);
        FUZZ_CHECK(key.first.find('/') == std::string::npos);
    }
    return 0;
}
