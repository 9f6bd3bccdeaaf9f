/*
 * Answers the simulated web API calls and journals what each request contained. The handlers share
 * one course: start a record and a decoded object, let a forced code end the request, gather the
 * facts, run the checks in a fixed order, and end through Finish. SimState links the calls:
 * ServeToken issues the token that CheckToken later looks up, and ServeUpload creates the ids that
 * ServeTicket accepts as attachments. A client therefore has to fetch a token first, then upload,
 * then file the ticket.
 */
#include "tools/orb-vendor-sim/api_service.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include "tools/orb-vendor-sim/journal.h"
#include "tools/orb-vendor-sim/sim_state.h"

namespace orb::vendorsim {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// Builds the common envelope. It takes ownership of data, which becomes part of the envelope and
// is freed with it, so a caller must not touch data afterwards. Without data the member is left
// out altogether.
std::string Answer(int code, const char* msg, cJSON* data = nullptr) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "code", code);
    cJSON_AddStringToObject(o, "msg", msg);
    if (data) cJSON_AddItemToObject(o, "data", data);
    char* text = cJSON_PrintUnformatted(o);
    std::string out = text ? text : "";
    // The printed text is a separate allocation from the tree, so both have to be released; out
    // already holds its own copy.
    cJSON_free(text);
    cJSON_Delete(o);
    return out;
}

// The forced "code" of this listener for the API path, if any.
bool Forced(const BoundListener& self, const char* api_path, int& code) {
    // An entry for the path wins over the listener-wide code. Being present is what counts, so an
    // entry of 0 still forces an answer.
    if (auto it = self.config->api_codes.find(api_path); it != self.config->api_codes.end()) {
        code = it->second;
        return true;
    }
    if (self.config->force_api_code) {
        code = self.config->api_code;
        return true;
    }
    return false;
}

// True means that the response has already been finished, so the caller must return at once
// without touching record or decoded. Handlers call it before their own checks, which is why a
// forced answer needs neither a valid token nor a readable body.
bool AnswerForced(SimState& state, const BoundListener& self, const char* api_path, cJSON* record, cJSON* decoded,
                  httplib::Response& res) {
    int code = 0;
    if (!Forced(self, api_path, code)) return false;
    cJSON_AddNumberToObject(decoded, "forced_code", code);
    Finish(state, record, decoded, res, 200, Answer(code, "service busy"), kJsonType);
    return true;
}

// The body as JSON (an object), added to decoded as "json"; null when it does not parse.
cJSON* ParseBody(const httplib::Request& req, cJSON* decoded) {
    cJSON* json = cJSON_ParseWithLength(req.body.data(), req.body.size());
    // This refuses both a failed parse (null) and valid JSON of another kind, such as an array;
    // the delete covers either case.
    if (!cJSON_IsObject(json)) {
        cJSON_Delete(json);
        cJSON_AddBoolToObject(decoded, "json_ok", false);
        return nullptr;
    }
    // From here the tree belongs to decoded. The returned pointer is only borrowed: callers must
    // not delete it, and they read it only before they call Finish.
    cJSON_AddItemToObject(decoded, "json", json);
    cJSON_AddBoolToObject(decoded, "json_ok", true);
    return json;
}

// Checks "Authorization: Bearer <token>" against the tokens handed out; answers 401 when wrong.
bool CheckToken(SimState& state, const httplib::Request& req, cJSON* record, cJSON* decoded, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // The prefix comparison has to come first. A header shorter than the seven characters of the
    // prefix fails it, and the short circuit then keeps substr from throwing on an out-of-range
    // start. The match is case-sensitive, so "bearer x" is refused.
    bool ok = auth.compare(0, prefix.size(), prefix) == 0 && state.KnownToken(auth.substr(prefix.size()));
    cJSON_AddBoolToObject(decoded, "token_ok", ok);
    if (!ok) Finish(state, record, decoded, res, 401, Answer(40100, "invalid token"), kJsonType);
    return ok;
}

// A missing member, one that is not a string and an empty string all come back as "", so callers
// can test for all three with empty(). Where an empty string is acceptable, as for a ticket's
// contents, the code checks the type directly instead.
std::string StringMember(const cJSON* obj, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

}  // namespace

void ServeToken(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "token");
    cJSON* decoded = cJSON_CreateObject();
    if (AnswerForced(state, self, "/v3/user/client/token", record, decoded, res)) return;
    const cJSON* json = ParseBody(req, decoded);
    const bool key_ok = req.get_header_value("X-App-Key") == state.config.api.app_key;
    // The test of json guards the lookups and makes secret_ok false for an unreadable body. A
    // wrong grant_type also counts as a wrong secret. Both results are journalled before any check
    // can end the request, so the entry shows them whichever answer follows.
    const bool secret_ok = json && StringMember(json, "app_secret") == state.config.api.app_secret &&
                           StringMember(json, "grant_type") == "client_credentials";
    cJSON_AddBoolToObject(decoded, "app_key_ok", key_ok);
    cJSON_AddBoolToObject(decoded, "app_secret_ok", secret_ok);
    if (!json) {
        Finish(state, record, decoded, res, 400, Answer(40000, "invalid request body"), kJsonType);
        return;
    }
    // Missing headers are reported before wrong credentials: a request with both problems gets 400
    // with 40002, not 401.
    if (req.get_header_value("X-Client-Sn").empty() || req.get_header_value("X-Prod-Id").empty()) {
        Finish(state, record, decoded, res, 400, Answer(40002, "missing client headers"), kJsonType);
        return;
    }
    if (!key_ok || !secret_ok) {
        Finish(state, record, decoded, res, 401, Answer(40101, "invalid client credentials"), kJsonType);
        return;
    }
    // The token is created only once every check has passed, so a refused request leaves no new
    // token in the state.
    std::string token = state.IssueToken();
    cJSON_AddStringToObject(decoded, "issued_token", token.c_str());
    cJSON* data = cJSON_CreateObject();
    cJSON_AddStringToObject(data, "access_token", token.c_str());
    cJSON_AddStringToObject(data, "token_type", "Bearer");
    cJSON_AddNumberToObject(data, "expires_in", 7200);
    Finish(state, record, decoded, res, 200, Answer(0, "ok", data), kJsonType);
}

void ServeSeries(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "series");
    cJSON* decoded = cJSON_CreateObject();
    if (AnswerForced(state, self, "/v1/product/series", record, decoded, res)) return;
    const cJSON* json = ParseBody(req, decoded);
    // The body is parsed before this check but judged after it. A request with a bad token and a
    // bad body therefore gets 401, while the journal still shows whether the JSON was readable.
    if (!CheckToken(state, req, record, decoded, res)) return;
    if (!json || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(json, "product_id")) ||
        StringMember(json, "client_sign").empty()) {
        Finish(state, record, decoded, res, 400, Answer(40000, "invalid request body"), kJsonType);
        return;
    }
    Finish(state, record, decoded, res, 200, Answer(0, "ok"), kJsonType);
}

void ServeUpload(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "upload");
    cJSON* decoded = cJSON_CreateObject();
    if (AnswerForced(state, self, "/v1/crm/ticket/file/upload", record, decoded, res)) return;
    // The parts are listed before the token check, so the journal describes the upload even when
    // it is refused with 401. Every part is recorded, whatever its name; only the one called
    // "file" matters for the answer.
    cJSON* parts = cJSON_AddArrayToObject(decoded, "parts");
    for (const auto& [name, part] : req.files) {
        cJSON* p = cJSON_CreateObject();
        cJSON_AddStringToObject(p, "name", name.c_str());
        cJSON_AddStringToObject(p, "filename", part.filename.c_str());
        cJSON_AddStringToObject(p, "content_type", part.content_type.c_str());
        cJSON_AddNumberToObject(p, "size", static_cast<double>(part.content.size()));
        AddBytes(p, "content", part.content);
        cJSON_AddItemToArray(parts, p);
    }
    if (!CheckToken(state, req, record, decoded, res)) return;
    if (!req.has_file("file")) {
        Finish(state, record, decoded, res, 400, Answer(40001, "missing file part"), kJsonType);
        return;
    }
    const httplib::MultipartFormData file = req.get_file_value("file");
    // ServeTicket later checks attachment ids against the state, so the id in the answer has to be
    // the one made here.
    const std::string id = state.NewUploadId();
    cJSON* data = cJSON_CreateObject();
    cJSON_AddStringToObject(data, "id", id.c_str());
    cJSON_AddStringToObject(data, "name", file.filename.c_str());
    cJSON_AddNumberToObject(data, "size", static_cast<double>(file.content.size()));
    cJSON_AddStringToObject(data, "url", (self.BaseUrl() + "/files/" + id).c_str());
    Finish(state, record, decoded, res, 200, Answer(0, "ok", data), kJsonType);
}

void ServeTicket(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "ticket");
    cJSON* decoded = cJSON_CreateObject();
    if (AnswerForced(state, self, "/v1/support/tickets", record, decoded, res)) return;
    const cJSON* json = ParseBody(req, decoded);
    // json may still be null at this point. The token is judged first, and the null case becomes
    // the first problem in the chain below.
    if (!CheckToken(state, req, record, decoded, res)) return;
    std::string problem;
    // The value doubles as the name of another member: with "email" the body must also hold a
    // string member "email". The chain limits it to the two known names before that lookup, and it
    // stops at the first problem, so only one is reported.
    const std::string contact_type = json ? StringMember(json, "contact_type") : "";
    if (!json)
        problem = "body is not a JSON object";
    else if (StringMember(json, "title").empty())
        problem = "title missing";
    else if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(json, "contents")))
        problem = "contents missing";
    else if (contact_type != "email" && contact_type != "mobile")
        problem = "contact_type must be email or mobile";
    else if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(json, contact_type.c_str())))
        problem = "contact member missing";
    else if (!cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(json, "product_id")))
        problem = "product_id must be a number";
    else if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(json, "product_version")))
        problem = "product_version missing";
    else if (!cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(json, "ticket_form_id")))
        problem = "ticket_form_id must be a number";
    else if (!cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(json, "attachment")))
        problem = "attachment must be an array";
    if (!problem.empty()) {
        cJSON_AddStringToObject(decoded, "problem", problem.c_str());
        Finish(state, record, decoded, res, 400, Answer(40000, "invalid ticket"), kJsonType);
        return;
    }
    const cJSON* item = nullptr;
    // An empty array skips the loop and is accepted. The first unknown id ends the request, before
    // a ticket number is taken.
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(json, "attachment")) {
        if (!state.KnownUpload(StringMember(item, "id"))) {
            cJSON_AddStringToObject(decoded, "problem", "unknown attachment");
            Finish(state, record, decoded, res, 400, Answer(40003, "unknown attachment"), kJsonType);
            return;
        }
    }
    cJSON* data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "ticket_id", static_cast<double>(state.NewTicketId()));
    Finish(state, record, decoded, res, 200, Answer(0, "ok", data), kJsonType);
}

void ServeTrack(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "track");
    cJSON* decoded = cJSON_CreateObject();
    const std::string sign = req.get_param_value("client_sign");
    // Recorded ahead of the forced answer, so the journal names the sign even when the body is
    // never parsed.
    cJSON_AddStringToObject(decoded, "client_sign", sign.c_str());
    if (AnswerForced(state, self, "/rest/v2/downloader/track", record, decoded, res)) return;
    const cJSON* json = ParseBody(req, decoded);
    if (!json) {
        Finish(state, record, decoded, res, 400, Answer(40000, "invalid json"), kJsonType);
        return;
    }
    // A difference between the sign in the query and the one in the body is only journalled; the
    // answer stays 200 with code 0.
    cJSON_AddBoolToObject(decoded, "client_sign_matches", StringMember(json, "client_sign") == sign);
    Finish(state, record, decoded, res, 200, Answer(0, "ok"), kJsonType);
}

void ServeTrackId(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "trackid");
    cJSON* decoded = cJSON_CreateObject();
    const std::string pid = req.get_param_value("pid");
    cJSON_AddStringToObject(decoded, "pid", pid.c_str());
    cJSON_AddStringToObject(decoded, "os", req.get_param_value("os").c_str());
    if (AnswerForced(state, self, "/api/v1/prodweb/trk", record, decoded, res)) return;
    if (pid.empty()) {
        Finish(state, record, decoded, res, 400, Answer(40000, "pid missing"), kJsonType);
        return;
    }
    auto it = state.config.api.track_ids.find(pid);
    if (it == state.config.api.track_ids.end()) {
        Finish(state, record, decoded, res, 200, Answer(40400, "unknown product", cJSON_CreateString("")), kJsonType);
        return;
    }
    // cJSON_CreateString copies the id, so freeing the envelope leaves the configured map
    // untouched.
    Finish(state, record, decoded, res, 200, Answer(0, "ok", cJSON_CreateString(it->second.c_str())), kJsonType);
}

}  // namespace orb::vendorsim
