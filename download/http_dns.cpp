/*
 * Turns a host name into IPv4 address texts by asking an HTTP DNS service. QueryHttpDns checks the
 * name, reads account and resolver settings, signs the query together with the current time, and
 * sends it to the primary resolver and then, if that yields nothing usable, to the secondary. The
 * answer text passes through ParseHttpDnsAnswer, which alone decides whether the query succeeded.
 * Nothing is cached here, so settings are read again on each query.
 */
#include "download/http_dns.h"

#include <openssl/evp.h>

#include <arpa/inet.h>

#include <cctype>
#include <ctime>

#include "app/settings.h"
#include "download/curl_request.h"

namespace ns_LUX {

namespace {

std::string TrimSpace(const std::string& text) {
    const char* ws = " \t\r\n";
    std::size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    std::size_t e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

// Only a plain host name goes into the query; anything else would change what is asked.
bool IsPlainHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

// The code starts at -1, so a resolver missing from the settings counts as a failed request and
// the caller moves on to the next one.
std::string Ask(const std::string& resolver, const std::string& port, const std::string& path_and_query, int& code) {
    code = -1;
    if (resolver.empty()) return std::string();
    std::string url = "https://" + resolver + ":" + port + path_and_query;
    return CurlRequest(RequestMethod::Get, url, {}, true, false, std::string(), code);
}

}  // namespace

std::string HttpDnsSignature(const std::string& account_id, const std::string& secret, const std::string& ts,
                             const std::string& host, const std::string& access_key_id) {
    const std::string input = account_id + secret + ts + host + access_key_id;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

std::vector<std::string> ParseHttpDnsAnswer(const std::string& answer) {
    std::vector<std::string> out;
    std::string text = TrimSpace(answer);
    if (text.size() < 2) return out;
    text = text.substr(1, text.size() - 2);
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string piece = TrimSpace(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (piece.size() > 1) {
            piece = piece.substr(1, piece.size() - 2);
            in_addr addr{};
            if (inet_pton(AF_INET, piece.c_str(), &addr) == 1) out.push_back(piece);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool QueryHttpDns(const std::string& host, std::vector<std::string>& addresses) {
    addresses.clear();
    if (!IsPlainHostName(host)) return false;
    const std::string account = orb::Settings::Get("httpdns_account_id");
    const std::string key_id = orb::Settings::Get("httpdns_access_key_id");
    const std::string secret = orb::Settings::Get("httpdns_secret");
    std::string port = orb::Settings::Get("httpdns_port");
    if (port.empty()) port = "443";

    // The same ts text must go into the signature and into the query, because the signature covers
    // it. Taking the time twice could give two different seconds.
    const std::string ts = std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string signature = HttpDnsSignature(account, secret, ts, host, key_id);
    const std::string query = "/resolve?type=1&short=1&uid=" + account + "&ak=" + key_id + "&name=" + host +
                              "&ts=" + ts + "&key=" + signature;

    int code = -1;
    std::string answer = Ask(orb::Settings::Get("httpdns_primary"), port, query, code);
    // Text that came with a nonzero code is discarded as well, and the second resolver gets the
    // identical signed query.
    if (answer.empty() || code != 0) answer = Ask(orb::Settings::Get("httpdns_secondary"), port, query, code);

    addresses = ParseHttpDnsAnswer(answer);
    return !addresses.empty();
}

}  // namespace ns_LUX
