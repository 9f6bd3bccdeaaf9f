// The fallback resolver: a public HTTP DNS service asked over verified TLS at one of two literal
// addresses of the settings, with a signed query.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ns_LUX {

// True when at least one IPv4 address text came back for the host.
bool QueryHttpDns(const std::string& host, std::vector<std::string>& addresses);

// Lower-case hexadecimal SHA-256 of account id, signing secret, ts, host and access key id,
// concatenated without separators.
std::string HttpDnsSignature(const std::string& account_id, const std::string& secret, const std::string& ts,
                             const std::string& host, const std::string& access_key_id);

// Address texts of an answer that is a JSON array of quoted strings: brackets and quotes are
// dropped, pieces are separated by ",", and only valid dotted quads are kept.
std::vector<std::string> ParseHttpDnsAnswer(const std::string& answer);

}  // namespace ns_LUX
