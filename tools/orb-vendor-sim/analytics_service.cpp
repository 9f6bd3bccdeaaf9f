/*
 * Turns one analytics POST into a journal entry and an HTTP answer. ServeAnalytics starts the
 * record, and Decode undoes the layers from the outside in: form fields, Base64, optional gzip,
 * then JSON. Each layer needs the output of the one before, so the first failure ends the chain
 * and its text serves both as the journalled error and as the response body.
 */
#include "tools/orb-vendor-sim/analytics_service.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <map>

#include "tools/orb-vendor-sim/codec.h"
#include "tools/orb-vendor-sim/sim_state.h"

namespace orb::vendorsim {
namespace {

// Form body fields; false when a field does not percent-decode.
bool ParseForm(const std::string& body, std::map<std::string, std::string>& fields) {
    size_t i = 0;
    // The bound includes body.size() so that a trailing '&' just yields one empty pair, which is
    // skipped; the step to amp + 1 then ends the loop.
    while (i <= body.size()) {
        size_t amp = body.find('&', i);
        if (amp == std::string::npos) amp = body.size();
        std::string pair = body.substr(i, amp - i);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string key, value;
            if (!PercentDecode(pair.substr(0, eq), key, true)) return false;
            if (eq != std::string::npos && !PercentDecode(pair.substr(eq + 1), value, true)) return false;
            // emplace keeps the first value when a key is repeated.
            fields.emplace(key, value);
        }
        i = amp + 1;
    }
    return true;
}

// Decodes the records; on failure answers the step that failed.
std::string Decode(const std::string& body, cJSON* decoded) {
    std::map<std::string, std::string> form;
    if (!ParseForm(body, form)) return "form body does not percent-decode";
    auto data = form.find("data_list");
    if (data == form.end()) return "data_list missing";
    const std::string gzip = form.count("gzip") ? form["gzip"] : "";
    cJSON_AddStringToObject(decoded, "gzip", gzip.c_str());
    std::string bytes;
    if (!Base64Decode(data->second, bytes)) return "data_list is not Base64";
    std::string json = bytes;
    if (gzip == "1" && !Gunzip(bytes, json)) return "data_list is not a gzip stream";
    cJSON* records = cJSON_ParseWithLength(json.data(), json.size());
    // A failed parse gives null, which also fails this test, and cJSON_Delete accepts null.
    if (!cJSON_IsArray(records)) {
        cJSON_Delete(records);
        return "records are not a JSON array";
    }
    cJSON_AddNumberToObject(decoded, "count", cJSON_GetArraySize(records));
    cJSON_AddItemToObject(decoded, "records", records);
    return "";
}

}  // namespace

void ServeAnalytics(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "analytics");
    cJSON* decoded = cJSON_CreateObject();
    cJSON_AddStringToObject(decoded, "project", req.get_param_value("project").c_str());
    std::string error = Decode(req.body, decoded);
    int status = error.empty() ? 200 : 400;
    if (!error.empty()) cJSON_AddStringToObject(decoded, "error", error.c_str());
    // Only the status is replaced: with 503 configured, a body that fails to decode still returns
    // its error text.
    if (self.config->analytics_status) status = self.config->analytics_status;
    Finish(state, record, decoded, res, status, error.empty() ? "" : error + "\n", "text/plain");
}

}  // namespace orb::vendorsim
