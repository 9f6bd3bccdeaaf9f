/*
 * Resolves a host name from the configured table for a signed query and journals how each check
 * went. The verdicts on account, signature and time are all worked out and recorded first, and
 * only then does the first failed one choose the error. A client with several faults thus gets one
 * code, while the journal shows them all.
 */
#include "tools/orb-vendor-sim/httpdns_service.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <charconv>
#include <ctime>

#include "tools/orb-vendor-sim/codec.h"
#include "tools/orb-vendor-sim/sim_state.h"

namespace orb::vendorsim {
namespace {
constexpr const char* kJsonType = "application/json; charset=utf-8";

std::string Error(const char* code) { return std::string("{\"code\":\"") + code + "\"}"; }
}  // namespace

void ServeResolve(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "resolve");
    cJSON* decoded = cJSON_CreateObject();
    const HttpDnsConfig& dns = state.config.httpdns;
    const std::string uid = req.get_param_value("uid"), ak = req.get_param_value("ak");
    const std::string name = req.get_param_value("name"), ts = req.get_param_value("ts");
    const std::string key = req.get_param_value("key");
    cJSON_AddStringToObject(decoded, "name", name.c_str());
    // Comes before every check, so a listener set to fail does so for valid and invalid queries
    // alike; only the name and the fault are journalled.
    if (self.config->resolve_status) {
        cJSON_AddStringToObject(decoded, "fault", "resolve_status");
        Finish(state, record, decoded, res, self.config->resolve_status, "", "text/plain");
        return;
    }
    // The parts are joined without separators, so their order must match the client's exactly. ts
    // goes in as the text received, not as the parsed number.
    const std::string expected = Sha256Hex(dns.account_id + dns.secret + ts + name + dns.access_key_id);
    const bool account_ok = uid == dns.account_id && ak == dns.access_key_id;
    // With a wrong account the signature counts as wrong too, whatever the key.
    const bool signature_ok = account_ok && key == expected;
    cJSON_AddBoolToObject(decoded, "account_ok", account_ok);
    cJSON_AddBoolToObject(decoded, "signature_ok", signature_ok);
    long long seconds = 0;
    auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), seconds);
    // The whole text must be a number: "12x" parses as 12 but leaves p short of the end.
    const bool ts_ok = !ts.empty() && ec == std::errc() && p == ts.data() + ts.size();
    const long long skew = static_cast<long long>(std::time(nullptr)) - seconds;
    // The window applies both ways. With max_skew 300, a ts 400 seconds ahead gives a skew of -400
    // and fails the second comparison. A limit of 0 or less turns the window off, but ts must
    // still be a number.
    const bool fresh = ts_ok && (dns.max_skew <= 0 || (skew <= dns.max_skew && -skew <= dns.max_skew));
    cJSON_AddBoolToObject(decoded, "ts_ok", fresh);
    if (name.empty()) {
        Finish(state, record, decoded, res, 400, Error("MissingArgument"), kJsonType);
        return;
    }
    if (!account_ok) {
        Finish(state, record, decoded, res, 403, Error("InvalidAccount"), kJsonType);
        return;
    }
    if (!signature_ok) {
        Finish(state, record, decoded, res, 403, Error("InvalidSignature"), kJsonType);
        return;
    }
    if (!fresh) {
        Finish(state, record, decoded, res, 403, Error("RequestExpired"), kJsonType);
        return;
    }
    cJSON* ips = cJSON_CreateArray();
    if (auto it = dns.hosts.find(name); it != dns.hosts.end())
        for (const std::string& a : it->second) cJSON_AddItemToArray(ips, cJSON_CreateString(a.c_str()));
    std::string body;
    cJSON* answer = nullptr;
    if (req.get_param_value("short") == "1") {
        // In both forms answer ends up owning ips, so the single cJSON_Delete below frees
        // everything.
        answer = ips;
    } else {
        answer = cJSON_CreateObject();
        cJSON_AddStringToObject(answer, "host", name.c_str());
        cJSON_AddItemToObject(answer, "ips", ips);
        cJSON_AddNumberToObject(answer, "ttl", dns.ttl);
    }
    char* text = cJSON_PrintUnformatted(answer);
    body = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(answer);
    cJSON_AddStringToObject(decoded, "answer", body.c_str());
    Finish(state, record, decoded, res, 200, body, kJsonType);
}

}  // namespace orb::vendorsim
