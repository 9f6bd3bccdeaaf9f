// The build settings of a branded installer (resource "XML" 200).
#include "app/settings.h"
#include "fuzz/fuzz_support.h"

// Loads the input into static settings and, if accepted, requires that four list settings hold no
// empty piece; resetting on both sides keeps inputs independent of each other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orb::Settings::Reset();
    if (orb::Settings::LoadFromXml(orb::fuzz::Text(data, size))) {
        for (const char* name : {"platform_api_base", "api_host_primary", "httpdns_primary", "trusted_keys"}) {
            (void)orb::Settings::Get(name);
            for (const std::string& piece : orb::Settings::GetList(name)) FUZZ_CHECK(!piece.empty());
        }
    }
    orb::Settings::Reset();
    return 0;
}
