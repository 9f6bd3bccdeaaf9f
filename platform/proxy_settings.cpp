/*
 * Reads environment variables, picks out the network ones that may be carried over to another
 * process, and cuts the login part from proxy addresses.
 */
#include "platform/proxy_settings.h"

#include <cstdlib>

namespace orb::platform {

namespace {
constexpr std::size_t kMaxAnswerBytes = 2048;
}  // namespace

std::string EnvironmentValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool IsProxyVariableName(const std::string& name) {
    static const char* const kProxyNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                              "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    for (const char* n : kProxyNames)
        if (name == n) return true;
    return false;
}

bool IsCarriedNetworkVariable(const std::string& name, const std::string& value) {
    if (name == "DO_NOT_TRACK") return value == "0" || value == "1";
    if (!IsProxyVariableName(name) || value.empty() || value.size() > kMaxAnswerBytes) return false;
    // Unsigned char makes bytes from 0x80 up compare as large values, so this one range test
    // refuses blanks, control characters and non-ASCII bytes alike.
    for (unsigned char c : value)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

std::string CarriedNetworkValue(const std::string& name, const std::string& value) {
    if (name == "DO_NOT_TRACK" || name == "no_proxy" || name == "NO_PROXY") return value;
    const std::size_t scheme = value.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = value.find_first_of("/?#", start);
    const std::size_t at = value.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return value;
    return value.substr(0, start) + value.substr(at + 1);
}

}  // namespace orb::platform
