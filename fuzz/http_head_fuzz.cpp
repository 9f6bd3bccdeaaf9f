// A response head from any server: status line, header lookup, Content-Range and the redirect
// target a Location sends a request to.
#include "download/download_http.h"
#include "download/url_util.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string head = orb::fuzz::Text(data, size);
    (void)ns_LUX::ReadStatusCode(head);
    for (const char* name : {"content-length:", "accept-ranges:", "transfer-encoding:", "last-modified:", "location:"})
        FUZZ_CHECK(ns_LUX::FindHeaderValue(head, name).size() <= head.size());

    ns_LUX::ContentRange range = ns_LUX::ParseContentRange(ns_LUX::FindHeaderValue(head, "content-range:"));
    if (range.ok) {
        FUZZ_CHECK(range.first >= 0 && range.last >= range.first);
        FUZZ_CHECK(range.total == -1 || range.total > range.last);
    }

    const std::string location = ns_LUX::FindHeaderValue(head, "location:");
    for (const char* current : {"http://dl.test/pkgs/v1/setup.bin?x=1", "http://dl.test", "https://dl.test:8443/a/"}) {
        ns_LUX::LocationTarget to = ns_LUX::ResolveLocation(current, location);
        if (!to.is_path && to.target.find("://") == std::string::npos) {
            // A relative target stays on the current address's scheme and host.
            const std::string origin(current, std::string(current).find('/', 8) == std::string::npos
                                                  ? std::string(current).size()
                                                  : std::string(current).find('/', 8));
            FUZZ_CHECK(to.target.compare(0, origin.size(), origin) == 0);
        }
    }
    return 0;
}
