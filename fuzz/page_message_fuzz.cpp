// A message an embedded page hands the installer: the address it asks to open, and that address
// with the cache-busting parameter.
#include "fuzz/fuzz_support.h"
#include "ui/web_client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string message = orb::fuzz::Text(data, size);
    const std::string address = orb::ui::PageMessageAddress(message);
    FUZZ_CHECK(address.find('"') == std::string::npos);
    FUZZ_CHECK(message.find(address) != std::string::npos);
    const std::string busted = orb::ui::WithCacheBuster(address, 1700000000);
    FUZZ_CHECK(busted.compare(0, address.size(), address) == 0);
    return 0;
}
