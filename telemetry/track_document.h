// The install track report document: one compact JSON object whose members are all strings,
// added in a fixed order; a key already present is not added again (the first value stays).
// Building is pure: everything the document holds is handed in.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "telemetry/track_report.h"

namespace orb {

struct TrackDocumentInput {
    std::string product;        // "product_id"
    std::string orbversion;     // own version, empty when none
    std::string name_digits;    // "orbnamepid"
    std::map<std::string, std::string> fields;
    std::string winver;
    std::string winbits;        // "64" or "32"
    std::string iever;
    std::int64_t start_time = 0;
    std::int64_t end_time = 0;
    std::int64_t close_time = 0;  // "orbclose"
    std::int32_t down_status = 0;
    std::int32_t down_code = 0;
    std::int32_t install_status = 0;
    std::int32_t install_code = 0;
    std::string cdn_ip_list;    // already joined, "-" when none
    std::string cdn_url_list;
    std::map<std::int32_t, DependentRecord> dependents;  // empty in a fork instance
    CrashRecord crash;
    std::int32_t timezone_bias_minutes = 0;  // UTC minus local standard time
    std::int32_t system_locale_id = 0;
    std::int32_t screen_width = 0;
    std::int32_t screen_height = 0;
    std::vector<std::string> remarks;
    std::vector<std::string> events;
    std::string track_id;
};

// The document's members in order, as (key, value) pairs; duplicates already removed.
std::vector<std::pair<std::string, std::string>> TrackDocumentMembers(const TrackDocumentInput& in);
// The compact JSON text of the document (UTF-8); empty when it could not be built.
std::string BuildTrackDocument(const TrackDocumentInput& in);

// "10" + a suffix chosen by the download status: 0 "17", 1 "16" after a crash else "15",
// 2 the code as "%02d", 3 "00", anything else "99".
std::string DownStateCode(std::int32_t status, std::int32_t code, bool crashed);
// "20" + a suffix chosen by the install status: 3 "00", 2 "02" for code 5, "01" for code 1,
// else "03", 1 "04", anything else "05".
std::string InstallStateCode(std::int32_t status, std::int32_t code);
// The offset of local standard time in whole hours: -round(bias / 60), halves away from zero.
std::int32_t TimeZoneHours(std::int32_t bias_minutes);
// The unsigned decimal text of the value's low 32 bits.
std::string LowU32(std::int64_t value);
// Entries joined by ","; after each entry the text's length in UTF-16 characters is measured and
// once it exceeds max_units no further entry is added (the one that crossed the limit stays).
std::string JoinLimited(const std::vector<std::string>& entries, std::size_t max_units = 2000);
// The keys joined by ",", or "-" when there are none.
std::string JoinKeys(const CdnCounts& counts);
// Every decimal digit of the text, in order.
std::string DecimalDigits(const std::string& text);

}  // namespace orb
