// URLs from the runtime description, redirects and the product record: splitting in both
// variants, cracking for the host table and percent-decoding.
// Input: the URL, optionally a newline and a Location value resolved against it.
#include "download/http_request.h"
#include "download/url_util.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts = orb::fuzz::Split(orb::fuzz::Text(data, size), '\n', 2);
    const std::string& url = parts[0];

    for (ns_LUX::SplitVariant variant : {ns_LUX::SplitVariant::kRequest, ns_LUX::SplitVariant::kEngine}) {
        ns_LUX::UrlParts p;
        if (!ns_LUX::SplitUrl(url, p, variant)) continue;
        FUZZ_CHECK(!p.path.empty() && p.path.front() == '/');
        FUZZ_CHECK(p.port != 0);
        FUZZ_CHECK(p.host.find_first_of(" \t\r\n/") == std::string::npos);
        if (variant == ns_LUX::SplitVariant::kRequest) FUZZ_CHECK(!p.host.empty());
    }

    ns_LUX::CrackedUrl c;
    if (ns_LUX::CrackUrl(url, c)) {
        FUZZ_CHECK(c.scheme == "http" || c.scheme == "https");
        FUZZ_CHECK(!c.host.empty() && c.port != 0);
        FUZZ_CHECK(!c.path.empty());
        FUZZ_CHECK(c.query.empty() || c.query.front() == '?');
    }

    const std::string decoded = ns_LUX::CHttpRequest::DecodeUrl(url);
    FUZZ_CHECK(decoded.size() <= url.size());
    for (char ch : decoded) {
        // Decoding never makes a control character that the URL did not hold as it stands.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) FUZZ_CHECK(url.find(ch) != std::string::npos);
    }
    if (parts.size() > 1) (void)ns_LUX::ResolveLocation(url, parts[1]);
    return 0;
}
