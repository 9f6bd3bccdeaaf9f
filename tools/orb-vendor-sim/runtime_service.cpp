/*
 * Answers requests for the runtime description, by static file name or by query parameters. Both
 * forms search the configured runtimes in order, take the first match and build the answer with
 * Document, which uses the entry's complete XML or assembles it from its fields. Placeholders are
 * expanded last, for the listener that was asked. A request without a match still gets its journal
 * record and a 404 through Finish.
 */
#include "tools/orb-vendor-sim/runtime_service.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include "tools/orb-vendor-sim/sim_state.h"

namespace orb::vendorsim {
namespace {

constexpr const char* kXmlType = "application/xml; charset=utf-8";

// Covers the characters that matter in element text. Quotes stay as they are, so the result does
// not suit attribute values.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Only values are escaped; names go into the tags unchanged and must be valid XML element names.
void AppendFields(std::string& xml, const FieldList& fields) {
    for (const auto& [name, value] : fields) xml += "<" + name + ">" + Escape(value) + "</" + name + ">";
}

std::string Document(const SimState& state, const BoundListener& self, const RuntimeConfig& r) {
    // A complete document wins: the runtime and bind fields of the entry are then ignored.
    if (!r.xml.empty()) return state.Expand(r.xml, self);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvrp><downloader>";
    // The flag tells an empty runtime object, which gives an empty runtime element, from an absent
    // one, which gives none.
    if (r.has_runtime) {
        xml += "<runtime>";
        AppendFields(xml, r.runtime);
        xml += "</runtime>";
    }
    if (!r.bind.empty()) {
        xml += "<bind>";
        for (const FieldList& item : r.bind) {
            xml += "<item>";
            AppendFields(xml, item);
            xml += "</item>";
        }
        xml += "</bind>";
    }
    xml += "</downloader></kvrp>\n";
    // Expansion comes after escaping. Escape leaves a plain ${base} intact, and Expand escapes
    // product and brand names itself.
    return state.Expand(xml, self);
}

}  // namespace

bool ServeRuntimeFile(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const std::string marker = "/xml/";
    auto at = path.rfind(marker);
    if (at == std::string::npos || path.size() < 4 || path.compare(path.size() - 4, 4, ".xml") != 0) return false;
    // For /cfg/xml/kvsample_web.xml the size is 25 and at is 4, so the name is the 12 characters
    // from position 9: kvsample_web. The length cannot wrap below zero, because the marker ends in
    // a slash and so cannot overlap the .xml ending.
    std::string name = path.substr(at + marker.size(), path.size() - 4 - at - marker.size());
    if (name.empty() || name.find('/') != std::string::npos) return false;
    cJSON* record = RequestRecord(req, self.name, "runtime_static");
    cJSON* decoded = cJSON_CreateObject();
    cJSON_AddStringToObject(decoded, "name", name.c_str());
    for (const RuntimeConfig& r : state.config.runtimes) {
        // An entry without an appid is not served as a file; otherwise a channel of web would
        // answer to the name _web.
        if (!r.appid.empty() && r.appid + "_" + r.channel == name) {
            cJSON_AddStringToObject(decoded, "product_id", r.product_id.c_str());
            Finish(state, record, decoded, res, 200, Document(state, self, r), kXmlType);
            return true;
        }
    }
    Finish(state, record, decoded, res, 404, "no such runtime description\n", "text/plain");
    // True even for the 404: the path has the file form and is answered and journalled, so the
    // caller must not go on to Unknown.
    return true;
}

void ServeRuntimeService(SimState& state, const BoundListener& self, const httplib::Request& req,
                         httplib::Response& res) {
    cJSON* record = RequestRecord(req, self.name, "runtime");
    cJSON* decoded = cJSON_CreateObject();
    const std::string product = req.get_param_value("product_id");
    const std::string platform = req.get_param_value("platform");
    for (const char* key : {"client_sign", "product_id", "orb", "platform"})
        cJSON_AddStringToObject(decoded, key, req.get_param_value(key).c_str());
    for (const RuntimeConfig& r : state.config.runtimes) {
        // The check for an empty product keeps a request without product_id from matching an entry
        // that has none. An entry without a platform takes any platform, so it must come after the
        // specific entries for the same product.
        if (r.product_id == product && !product.empty() && (r.platform.empty() || r.platform == platform)) {
            Finish(state, record, decoded, res, 200, Document(state, self, r), kXmlType);
            return;
        }
    }
    Finish(state, record, decoded, res, 404, "unknown product\n", "text/plain");
}

}  // namespace orb::vendorsim
