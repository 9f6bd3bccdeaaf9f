// Answers of the vendor's web API and product-web service: the result code, the access token,
// the masked form that goes to the log (no token may survive it) and the tracking id.
#include <cjson/cJSON.h>

#include "fuzz/fuzz_support.h"
#include "install/task_report.h"
#include "report/api_client.h"

namespace {

// A member named access_token whose value is not "***".
bool TokenInClear(const cJSON* item) {
    return item->string && std::string(item->string) == "access_token" &&
           !(cJSON_IsString(item) && std::string(item->valuestring) == "***");
}

// No member named access_token of the object, or of any of its "data" members, is left in clear.
bool TokensMasked(const cJSON* object) {
    for (const cJSON* item = object ? object->child : nullptr; item; item = item->next) {
        if (TokenInClear(item)) return false;
        if (!item->string || std::string(item->string) != "data" || !cJSON_IsObject(item)) continue;
        for (const cJSON* sub = item->child; sub; sub = sub->next)
            if (TokenInClear(sub)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer = orb::fuzz::Text(data, size);
    int code = -1;
    const bool has_code = orb::ApiAnswerCode(answer, code);
    const std::string token = orb::ApiAnswerToken(answer);
    if (!token.empty()) FUZZ_CHECK(has_code && code == 0);

    cJSON* original = cJSON_ParseWithLength(answer.data(), answer.size());
    if (cJSON_IsObject(original)) {
        const std::string masked = orb::MaskedAnswer(answer);
        cJSON* json = cJSON_ParseWithLength(masked.data(), masked.size());
        FUZZ_CHECK(json != nullptr);
        FUZZ_CHECK(TokensMasked(json));
        cJSON_Delete(json);
    }
    cJSON_Delete(original);

    const std::string track_id = orb::TrackIdFromAnswer(answer);
    FUZZ_CHECK(track_id.find('"') == std::string::npos);
    return 0;
}
