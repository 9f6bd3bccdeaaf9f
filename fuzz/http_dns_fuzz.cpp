// An answer of the HTTP DNS service: only dotted quads come out.
#include <arpa/inet.h>

#include "download/http_dns.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const std::string& address : ns_LUX::ParseHttpDnsAnswer(orb::fuzz::Text(data, size))) {
        in_addr a{};
        FUZZ_CHECK(inet_pton(AF_INET, address.c_str(), &a) == 1);
    }
    return 0;
}
