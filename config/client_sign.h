// The machine's client sign, shared by the maker's software through the registry store, and the
// install channel values.
#pragma once
#include <cstdint>
#include <string>

namespace orb {

// Reads the sign (user depot key, machine depot key, machine component key) or, when none is
// found, creates "{" + random version-4 UUID + "G}" and stores it under both machine keys.
std::string GetClientSign(const std::string& brand);
// Records the channel: the channel key's default value keeps the first channel ever seen; the
// value named after the application id (or the product id when that is empty) the latest one.
void RegisterChannel(const std::string& app_id, const std::string& channel, const std::string& product_id);
// The first channel seen on this machine, or empty.
std::string ReadDefaultChannel();

// A new sign from a generator seeded with these 16 bytes (exposed for tests).
std::string MakeClientSign(const std::uint8_t seed[16]);

}  // namespace orb
