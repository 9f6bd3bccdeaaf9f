/*
 * Turns a filled TrackDocumentInput into the JSON text of one report. TrackDocumentMembers formats
 * the values as strings and hands them to a MemberList; BuildTrackDocument converts the resulting
 * pairs to UTF-8 and lets cJSON print them. The helpers for codes, lists and the time zone work
 * from their arguments alone, and nothing is kept between calls. Since the first value of a key
 * wins, moving an Add call can change a value as well as its place.
 */
#include "telemetry/track_document.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <set>

#include "app/text_util.h"
#include "platform/text.h"

namespace orb {

namespace {

struct JsonFree {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// "a,b" or "id:a,b", each number in signed decimal.
std::string Pair(std::int32_t a, std::int32_t b) { return std::to_string(a) + "," + std::to_string(b); }
std::string Span(std::int32_t id, std::int32_t from, std::int32_t to) { return std::to_string(id) + ":" + Pair(from, to); }

// One "%d,%d" or "%d:%ld,%ld" entry per dependent, in ascending product id, separated by ";".
template <typename Entry>
std::string DependentList(const std::map<std::int32_t, DependentRecord>& dependents, Entry entry) {
    std::string out;
    for (const auto& [id, record] : dependents) {
        if (!out.empty()) out += ";";
        out += entry(id, record);
    }
    return out;
}

std::string OrDash(std::string text) { return text.empty() ? std::string("-") : text; }

// cJSON would accept the same key twice, so duplicates are sorted out here: the set tells whether
// a key was seen, the vector keeps the order of adding.
class MemberList {
public:
    void Add(const std::string& key, std::string value) {
        if (!seen_.insert(key).second) return;
        members_.emplace_back(key, std::move(value));
    }
    std::vector<std::pair<std::string, std::string>> Take() { return std::move(members_); }

private:
    std::set<std::string> seen_;
    std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace

std::string LowU32(std::int64_t value) {
    // Going through unsigned types wraps negative values: -5 gives 4294967291, and 4294967296
    // gives 0.
    return std::to_string(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu));
}

std::string DownStateCode(std::int32_t status, std::int32_t code, bool crashed) {
    std::string suffix;
    switch (status) {
        case 0: suffix = "17"; break;
        case 1: suffix = crashed ? "16" : "15"; break;
        case 2: {
            char buffer[16];
            // The width is a minimum: code 5 gives "1005", 404 gives "10404". Sixteen bytes hold
            // any 32-bit number with its sign.
            std::snprintf(buffer, sizeof buffer, "%02d", code);
            suffix = buffer;
            break;
        }
        case 3: suffix = "00"; break;
        default: suffix = "99"; break;
    }
    return "10" + suffix;
}

std::string InstallStateCode(std::int32_t status, std::int32_t code) {
    const char* suffix = "05";
    switch (status) {
        case 3: suffix = "00"; break;
        case 2: suffix = code == 5 ? "02" : code == 1 ? "01" : "03"; break;
        case 1: suffix = "04"; break;
        default: break;
    }
    return std::string("20") + suffix;
}

std::int32_t TimeZoneHours(std::int32_t bias_minutes) {
    // Integer rounding of bias / 60 with halves away from zero, then negated.
    const std::int64_t b = bias_minutes;
    // Adding 30 before the truncating division rounds halves up in size: 330 gives 360 / 60 = 6
    // and so -6, while -330 gives 6. In 64 bits the lowest 32-bit value can be negated too.
    const std::int64_t rounded = b >= 0 ? (b + 30) / 60 : -((-b + 30) / 60);
    return static_cast<std::int32_t>(-rounded);
}

std::string JoinLimited(const std::vector<std::string>& entries, std::size_t max_units) {
    std::string out;
    std::size_t units = 0;
    for (const std::string& entry : entries) {
        // Checked before an entry is added, so the text may pass the limit once: with a limit of
        // 5, "abc", "def", "g" count 3, then 7 with the comma, and "g" is left out.
        if (units > max_units) break;
        if (!out.empty()) {
            out += ",";
            ++units;
        }
        out += entry;
        units += platform::Utf16Length(entry);
    }
    return out;
}

std::string JoinKeys(const CdnCounts& counts) {
    std::string out;
    for (const auto& [key, count] : counts) {
        if (!out.empty()) out += ",";
        out += key;
    }
    return OrDash(out);
}

std::string DecimalDigits(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

std::vector<std::pair<std::string, std::string>> TrackDocumentMembers(const TrackDocumentInput& in) {
    MemberList m;
    m.Add("product_id", in.product);
    m.Add("orbver", LowU32(204));
    m.Add("orbversion", in.orbversion);
    m.Add("orbnamepid", in.name_digits);
    // These come before the members below, so a field named "winver" or "timezone" takes the place
    // of the computed value, while a "product_id" among the fields is skipped because it was added
    // above.
    for (const auto& [key, value] : in.fields) m.Add(key, value);
    m.Add("winver", in.winver);
    m.Add("winbits", in.winbits);
    m.Add("iever", in.iever);
    m.Add("orbstart", LowU32(in.start_time));
    m.Add("orbend", LowU32(in.end_time));
    m.Add("downstate", DownStateCode(in.down_status, in.down_code, in.crash.crashed));
    m.Add("installstate", InstallStateCode(in.install_status, in.install_code));
    m.Add("cdniplist", in.cdn_ip_list);
    m.Add("cdnurllist", in.cdn_url_list);

    const auto& deps = in.dependents;
    m.Add("bindtasks", DependentList(deps, [](std::int32_t id, const DependentRecord& r) {
              return Pair(id, r.force ? 1 : 0);
          }));
    // Dependents with code 0 are listed as well, as in "3,0;9,404"; the dash appears only when
    // there are no dependents.
    m.Add("binddownfail", OrDash(DependentList(deps, [](std::int32_t id, const DependentRecord& r) {
              return Pair(id, r.download_code);
          })));
    m.Add("bindinstallfail", OrDash(DependentList(deps, [](std::int32_t id, const DependentRecord& r) {
              return Pair(id, r.install_code);
          })));
    m.Add("binddowntime", DependentList(deps, [](std::int32_t id, const DependentRecord& r) {
              return Span(id, r.download_start, r.download_end);
          }));
    m.Add("bindinstalltime", DependentList(deps, [](std::int32_t id, const DependentRecord& r) {
              return Span(id, r.install_start, r.install_end);
          }));

    char address[24];
    // Eight digits are the minimum: 0x1F is written as 0x0000001F, and a full 64-bit address takes
    // 16 digits, 18 characters in all, which fits.
    std::snprintf(address, sizeof address, "0x%08" PRIX64, in.crash.address);
    m.Add("crash", in.crash.crashed ? "1" : "0");
    m.Add("crashcode", LowU32(in.crash.code));
    m.Add("crashattr", address);
    m.Add("crashoffset", LowU32(in.crash.offset));
    m.Add("crashfilename", in.crash.module_path);
    m.Add("crashsection", in.crash.section);
    // Negative hours come out as wrapped numbers: a bias of -480 gives "8", a bias of 300 gives -5
    // and so "4294967291".
    m.Add("timezone", LowU32(TimeZoneHours(in.timezone_bias_minutes)));
    m.Add("syslcid", LowU32(in.system_locale_id));
    m.Add("srceensize", LowU32(in.screen_width) + "*" + LowU32(in.screen_height));
    m.Add("orbclose", LowU32(in.close_time));
    m.Add("remark1", JoinLimited(in.remarks));
    m.Add("remark2", JoinLimited(in.events));
    m.Add("remark3", "");
    m.Add("orbtrackid", in.track_id);
    return m.Take();
}

std::string BuildTrackDocument(const TrackDocumentInput& in) {
    std::unique_ptr<cJSON, JsonFree> object(cJSON_CreateObject());
    if (!object) return std::string();
    for (const auto& [key, value] : TrackDocumentMembers(in)) {
        // cJSON writes string bytes as they are: keep the text well-formed UTF-8 so that the
        // document stays valid JSON whatever a package installer or the service handed in.
        if (!cJSON_AddStringToObject(object.get(), ToUtf8(key).c_str(), ToUtf8(value).c_str())) return std::string();
    }
    // The text comes from cJSON's allocator, so it is copied and then released with cJSON_free.
    char* text = cJSON_PrintUnformatted(object.get());
    if (!text) return std::string();
    std::string out = text;
    cJSON_free(text);
    return out;
}

}  // namespace orb
