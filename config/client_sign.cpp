/*
 * Keeps a per-machine identifier and the install channel values in the registry store. A lookup
 * tries the places where a sign may already be stored; when that gives nothing usable, a new one
 * is drawn from a seeded generator, formatted and written back for later runs. The channel values
 * share one key, where the unnamed value is written once and the named ones are overwritten.
 */
#include "config/client_sign.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace orb {
namespace {

using platform::RegRoot;
using platform::Registry;
using platform::RegView;

constexpr const char* kChannelKey = "Software\\PimCX\\";

std::string DepotKey(const std::string& brand) { return "Software\\" + brand + "\\" + brand + " Wicket Depot\\"; }
std::string ComponentKey(const std::string& brand) { return "Software\\" + brand + "\\PIM\\"; }

// xorshift128+ with shifts 23, 18 and 5.
struct XorShift128Plus {
    std::uint64_t s[2] = {0, 0};
    // Returns the new s[1] plus the old one; the unsigned sum wraps modulo 2^64, which the
    // algorithm expects.
    std::uint64_t Next() {
        std::uint64_t s1 = s[0];
        const std::uint64_t s0 = s[1];
        s[0] = s0;
        s1 ^= s1 << 23;
        s[1] = s1 ^ s0 ^ (s1 >> 18) ^ (s0 >> 5);
        return s[1] + s0;
    }
    void Seed(const std::uint8_t seed[16]) { std::memcpy(s, seed, 16); }
};

std::string FillTemplate(XorShift128Plus& gen) {
    // A braced list is evaluated left to right, so the first draw always fills the first eight
    // bytes.
    std::uint64_t words[2] = {gen.Next(), gen.Next()};
    std::uint8_t bytes[16];
    std::memcpy(bytes, words, 16);
    int nibble_index = 0;
    auto next_nibble = [&]() {
        std::uint8_t b = bytes[nibble_index / 2];
        // The low half comes first: byte 0x3A yields a, then 3. The template takes 31 nibbles of
        // the 32 available, so the index stays inside bytes.
        std::uint8_t n = (nibble_index % 2 == 0) ? (b & 0x0F) : (b >> 4);
        ++nibble_index;
        return n;
    };
    static const char kHex[] = "0123456789abcdef";
    static const char kY[] = "89ab";
    const char* tmpl = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    std::string uuid;
    for (const char* c = tmpl; *c; ++c) {
        // Literal characters, the version digit 4 included, use up no nibble. The y position keeps
        // two bits of its nibble: 0xE becomes 2, which prints a.
        if (*c == 'x')
            uuid += kHex[next_nibble()];
        else if (*c == 'y')
            uuid += kY[next_nibble() & 0x3];
        else
            uuid += *c;
    }
    return "{" + uuid + "G}";
}

std::mutex g_generator_mutex;
XorShift128Plus g_generator;

std::string NewSign() {
    // Held across both seeding and drawing, so two threads cannot interleave their use of the
    // shared state.
    std::lock_guard<std::mutex> lock(g_generator_mutex);
    std::uint8_t seed[16];
    // Without a random source the generator continues from its previous state.
    if (platform::RandomBytes(seed, sizeof seed)) g_generator.Seed(seed);
    return FillTemplate(g_generator);
}

}  // namespace

std::string MakeClientSign(const std::uint8_t seed[16]) {
    XorShift128Plus gen;
    gen.Seed(seed);
    return FillTemplate(gen);
}

std::string GetClientSign(const std::string& brand) {
    std::optional<std::string> sign = Registry::GetString(RegRoot::CurrentUser, DepotKey(brand), "ClientSign");
    if (!sign) sign = Registry::GetString(RegRoot::LocalMachine, DepotKey(brand), "ClientSign", RegView::View32);
    if (!sign) sign = Registry::GetString(RegRoot::LocalMachine, ComponentKey(brand), "ClientSign", RegView::View32);
    // A value that exists but is empty ends the lookup above, yet is not accepted as a sign, so a
    // new one is made.
    if (sign && !sign->empty()) return *sign;

    std::string fresh = NewSign();
    // Write failures are ignored: the sign is still used for this run.
    Registry::SetString(RegRoot::LocalMachine, DepotKey(brand), "ClientSign", fresh, RegView::View32);
    Registry::SetString(RegRoot::LocalMachine, ComponentKey(brand), "ClientSign", fresh, RegView::View32);
    return fresh;
}

void RegisterChannel(const std::string& app_id, const std::string& channel, const std::string& product_id) {
    const std::string name = app_id.empty() ? product_id : app_id;
    // With channel A registered first and B later under the same name, the default value stays A
    // and the named value becomes B.
    if (!Registry::GetValue(RegRoot::LocalMachine, kChannelKey, "", RegView::View32))
        Registry::SetString(RegRoot::LocalMachine, kChannelKey, "", channel, RegView::View32);
    Registry::SetString(RegRoot::LocalMachine, kChannelKey, name, channel, RegView::View32);
}

std::string ReadDefaultChannel() {
    std::optional<std::string> value = Registry::GetString(RegRoot::LocalMachine, kChannelKey, "", RegView::View32);
    return value ? *value : std::string();
}

}  // namespace orb
