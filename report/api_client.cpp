/*
 * Calls a web API that is reachable under two host settings and reads its JSON answers. PostApi
 * sends a request and lets ApiAnswerCode decide whether the primary host's answer stands;
 * GetApiToken builds on it, and PostProductSeries first fetches a token and then posts with it.
 * Answers travel as plain text and each helper parses them anew, so no state is kept between
 * calls. An answer bound for the log goes through MaskedAnswer first.
 */
#include "report/api_client.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <utility>

#include "app/log.h"
#include "app/settings.h"
#include "download/curl_request.h"

namespace orb {

namespace {

struct JsonFree {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonFree>;

std::string Print(const cJSON* json) {
    char* text = cJSON_PrintUnformatted(json);
    if (!text) return std::string();
    std::string out = text;
    cJSON_free(text);
    return out;
}

// The text as a JSON string literal, quotes included.
std::string JsonString(const std::string& text) {
    JsonPtr s(cJSON_CreateString(text.c_str()));
    return s ? Print(s.get()) : std::string("\"\"");
}

// With at most 18 digits the number stays below 10^18 and fits a signed 64-bit integer. Signs,
// blanks and the empty text are refused.
bool IsDecimal(const std::string& text) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// host_setting is the name of a setting, not a host. The transfer code is dropped here, so callers
// judge success by the answer text alone.
std::string Post(const std::string& host_setting, const std::string& path, const std::vector<std::string>& headers,
                 const std::string& body) {
    int code = 0;
    return ns_LUX::CurlRequest(ns_LUX::RequestMethod::Post, Settings::Get(host_setting) + path, headers, true, false,
                               body, code);
}

}  // namespace

bool ApiAnswerCode(const std::string& answer, int& code) {
    JsonPtr json(cJSON_ParseWithLength(answer.data(), answer.size()));
    const cJSON* item = json ? cJSON_GetObjectItemCaseSensitive(json.get(), "code") : nullptr;
    // cJSON_IsNumber is false for a null item, so this one test covers text that is not JSON, a
    // missing "code" and a "code" of another type.
    if (!cJSON_IsNumber(item)) return false;
    code = item->valueint;
    // cJSON cuts valueint down to an int, so the comparison refuses fractions and numbers outside
    // the int range. For 0.5 code becomes 0 but the result is false: test the result before using
    // code.
    return static_cast<double>(code) == item->valuedouble;
}

std::string ApiAnswerToken(const std::string& answer) {
    int code = -1;
    if (!ApiAnswerCode(answer, code) || code != 0) return std::string();
    JsonPtr json(cJSON_ParseWithLength(answer.data(), answer.size()));
    // The cJSON lookups and cJSON_IsString accept null, so a missing "data" or "access_token" ends
    // at the empty string below without checks of its own.
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(json.get(), "data");
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(data, "access_token");
    if (cJSON_IsString(token) && token->valuestring) return token->valuestring;
    return std::string();
}

std::string MaskedAnswer(const std::string& answer) {
    JsonPtr json(cJSON_ParseWithLength(answer.data(), answer.size()));
    if (!json) return answer;
    // Every access_token of the answer and of its data members, also where a name repeats.
    bool masked = false;
    auto mask = [&masked](cJSON* holder) {
        // The members are walked by hand because a lookup by name would find only the first of
        // several equal names.
        for (cJSON* item = cJSON_IsObject(holder) ? holder->child : nullptr; item; item = item->next) {
            if (!item->string || std::strcmp(item->string, "access_token") != 0) continue;
            cJSON* stars = cJSON_CreateString("***");
            if (!stars) continue;
            // Replacing by pointer keeps the position; the new item takes over the old one's name.
            stars->string = std::exchange(item->string, nullptr);
            // This deletes the old item. Its name pointer was set to null above, so the name that
            // stars now owns is not freed with it.
            cJSON_ReplaceItemViaPointer(holder, item, stars);
            // The old item is gone, so the loop must go on from its replacement.
            item = stars;
            masked = true;
        }
    };
    mask(json.get());
    for (cJSON* item = cJSON_IsObject(json.get()) ? json->child : nullptr; item; item = item->next)
        if (item->string && std::strcmp(item->string, "data") == 0) mask(item);
    // The JSON is printed again only when something was replaced; otherwise the answer keeps its
    // original spacing.
    return masked ? Print(json.get()) : answer;
}

std::string PostApi(const std::string& path, const std::vector<std::string>& headerLines, const std::string& body) {
    std::string answer = Post("api_host_primary", path, headerLines, body);
    int code = -1;
    // Each nonzero code leads to the second host: {"code":5} from the primary is discarded and the
    // caller sees just the secondary's answer. The service may therefore receive the same request
    // twice.
    if (ApiAnswerCode(answer, code) && code == 0) return answer;
    return Post("api_host_secondary", path, headerLines, body);
}

std::string GetApiToken(const std::string& productId, const std::string& clientSign, const std::string& productVersion) {
    const std::vector<std::string> headers = {
        "X-Client-Type: 1",
        "Content-Type: application/json",
        "X-App-Key: " + Settings::Get("api_app_key"),
        "X-Client-Sn: " + clientSign,
        "X-Prod-Id: " + productId,
        "X-Prod-Ver: " + productVersion,
    };
    JsonPtr body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "grant_type", "client_credentials");
    // cJSON copies the text, so the temporary string from Settings::Get may end with this
    // statement.
    cJSON_AddStringToObject(body.get(), "app_secret", Settings::Get("api_app_secret").c_str());

    const std::string answer = PostApi("/v3/user/client/token", headers, Print(body.get()));
    std::string token = ApiAnswerToken(answer);
    if (!token.empty()) return token;
    // An answer with a nonzero "code" also lands here and may still hold a token, hence the
    // masking.
    ORB_LOG_ERROR("get token failed! result=[%s].", MaskedAnswer(answer).c_str());
    return std::string();
}

bool PostProductSeries(const std::string& productId, const std::string& clientSign) {
    // The id goes into the body as a bare number without quotes, so other characters could break
    // the JSON or add members to it.
    if (!IsDecimal(productId)) {
        ORB_LOG_ERROR("post info failed! product id=[%s].", productId.c_str());
        return false;
    }
    const std::string token = GetApiToken(productId, clientSign, "1.1.1");
    const std::vector<std::string> headers = {"Content-Type: application/json", "Authorization: Bearer " + token};
    // The sign is escaped by JsonString: product id 12 and sign a"b give {"product_id":12,
    // "client_sign":"a\"b"}.
    const std::string body = "{\"product_id\":" + productId + ", \"client_sign\":" + JsonString(clientSign) + "}";
    const std::string answer = PostApi("/v1/product/series", headers, body);
    int code = -1;
    if (ApiAnswerCode(answer, code) && code == 0) {
        ORB_LOG_INFO("post info ok.");
        return true;
    }
    ORB_LOG_ERROR("post info failed! result=[%s].", MaskedAnswer(answer).c_str());
    return false;
}

}  // namespace orb
