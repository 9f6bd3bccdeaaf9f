/*
 * Obtains a description of the product's current package and folds it into the product record.
 * LoadServerXml builds the URL, gets the body, hands it to ApplyServerXml and then reports from
 * product.Runtime, so the reports carry the merged values, including earlier ones the answer left
 * out. ApplyServerXml goes down the tree level by level and returns at the first required element
 * that is missing; its outcome flags tell how far it got.
 */
#include "config/server_xml.h"

#include <cstdio>
#include <ctime>
#include <pugixml.hpp>

#include "app/log.h"
#include "app/sys_info.h"
#include "app/text_util.h"
#include "config/client_sign.h"
#include "config/run_config.h"
#include "config/xml_fields.h"
#include "download/curl_request.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

constexpr const char* kDefaultOrbVersion = "3.0.5";


void MergeDependent(ProductConfig& product, DependentItem item) {
    // Stops at the first match, so it relies on ids being unique in the list, which this erase and
    // append preserve. With A, B, C in the list, a new A gives B, C, A.
    for (auto it = product.dependents.begin(); it != product.dependents.end(); ++it) {
        if (it->ProductID == item.ProductID) {
            product.dependents.erase(it);
            break;
        }
    }
    product.dependents.push_back(std::move(item));
}

}  // namespace

std::string RuntimeOrbVersion(const std::string& own_version) {
    int major = 0, minor = 0, build = 0;
    // One number is enough; those sscanf does not reach stay 0. "4.2" gives "4.2.0", while "beta"
    // gives the default.
    if (own_version.empty() || std::sscanf(own_version.c_str(), "%d.%d.%d", &major, &minor, &build) < 1)
        return kDefaultOrbVersion;
    // Three ints take at most 11 characters each, so with two dots and the terminator 36 bytes are
    // enough.
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, build);
    return text;
}

std::string RuntimeRequestUrl(const ProductConfig& product, const std::string& client_sign,
                              const std::string& orb_version, bool is_64bit) {
    if (!product.AppID.empty() && !product.Channel.empty()) {
        const std::string& down = product.Downurl.Url_Down;
        const std::size_t slash = down.rfind('/');
        // With "pkg/a/setup.run", AppID "7" and Channel "2" the result is "pkg/a/xml/7_2.xml".
        const std::string prefix = slash == std::string::npos ? down : down.substr(0, slash);
        return prefix + "/xml/" + product.AppID + "_" + product.Channel + ".xml";
    }
    return product.ServerHost + "rest/v2/downloader/runtime/?client_sign=" + EncodeQueryValue(client_sign) +
           "&product_id=" + EncodeQueryValue(product.ProductID) + "&orb=" + EncodeQueryValue(orb_version) +
           "&platform=" + (is_64bit ? "linux_x64" : "linux_x86");
}

std::string JoinDigests(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    std::string out;
    for (const std::string* part : {&a, &b, &c, &d}) {
        if (part->empty()) continue;
        // The comma depends on what was already written, not on the position, so "", "x", "", "y"
        // gives "x,y".
        if (!out.empty()) out += ",";
        out += *part;
    }
    return out;
}

ServerXmlOutcome ApplyServerXml(const std::string& body, ProductConfig& product, std::int64_t now,
                                TrackReport& track) {
    ServerXmlOutcome outcome;
    pugi::xml_document doc;
    const std::string text = FromUtf8(body);
    // The early returns up to the downloader check come before the first write to product, so an
    // unusable answer leaves it as it was.
    if (!ParseXml(doc, text.data(), text.size())) return outcome;
    pugi::xml_node kvrp = doc.child("kvrp");
    if (!kvrp) return outcome;
    outcome.parsed = true;

    pugi::xml_node downloader = kvrp.child("downloader");
    if (!downloader) return outcome;
    outcome.downloader = true;

    RuntimeInfo& r = product.Runtime;
    pugi::xml_node runtime = downloader.child("runtime");
    if (runtime) {
        outcome.runtime = true;
        ORB_LOG_INFO("LoadServerXml downloader.runtime.");
        // The current value is the fallback: an element missing from the answer keeps it, an empty
        // element clears it.
        for (const auto& [name, field] : RuntimeFields()) r.*field = ChildText(runtime, name, r.*field);
    }

    // With now at 100, "b.png" becomes "b.png?_t=100" and "b.png?w=1" becomes "b.png?w=1&_t=100".
    r.banner_url += r.banner_url.find('?') == std::string::npos ? "?" : "&";
    r.banner_url += "_t=" + ToDecimal(now);

    pugi::xml_node bind;
    // When there is a runtime, only a bind placed after it is found. Without a match bind stays a
    // null node, whose children range is empty, so the loop below does nothing.
    for (pugi::xml_node n = runtime ? runtime.next_sibling() : downloader.first_child(); n; n = n.next_sibling()) {
        if (std::string(n.name()) == "bind") {
            bind = n;
            break;
        }
    }
    for (pugi::xml_node node : bind.children("item")) {
        ++outcome.bind_items;
        DependentItem item = ReadDependentItem(node, true);
        // Copied because item may be moved into the list before the log line needs its id.
        const std::string id = item.ProductID;
        if (!item.ProductID.empty() && (!item.Url_Down.empty() || !item.Url_Downx64.empty())) {
            // Both track calls read item, so they have to come before the move.
            track.MarkDependent(item.ProductID, item.ForceInstall == "true");
            track.SetDependentDigests(item.ProductID,
                                      JoinDigests(item.md5, item.history_md5_32, item.history_md5_64, item.md5_64));
            MergeDependent(product, std::move(item));
        }
        ORB_LOG_INFO("LoadServerXml bind.item pid=[%s].", ToAnsi(id).c_str());
    }
    return outcome;
}

bool LoadServerXml(ProductConfig& product, const std::function<std::string()>& fetch_track_id) {
    return LoadServerXml(product, fetch_track_id, TrackReport::Instance(), EventReporter::Instance());
}

bool LoadServerXml(ProductConfig& product, const std::function<std::string()>& fetch_track_id,
                   TrackReport& track, EventReporter& events, const std::string* given_body, std::string* used_body) {
    const std::string url = RuntimeRequestUrl(product, GetClientSign(product.ProductBrand),
                                              RuntimeOrbVersion(GetOwnVersion()), IsWow64());
    ORB_LOG_INFO("LoadServerXml, url=[%s].", ToAnsi(url).c_str());

    // Stays 0 when given_body is used, and the event then reports 0.
    int code = 0;
    const std::string body = given_body ? *given_body
                                        : ns_LUX::CurlRequest(ns_LUX::RequestMethod::Get, url, {}, true, false, std::string(), code);
    // The outcome is not looked at: after an unusable body the reports below go out with the
    // values the record already had.
    ApplyServerXml(body, product, static_cast<std::int64_t>(std::time(nullptr)), track);
    if (used_body) *used_body = body;

    const RuntimeInfo& r = product.Runtime;
    events.TrackConfig(r.name, r.process_name, static_cast<std::int64_t>(DecimalPrefix(r.filesize)), r.download_url,
                       r.md5, r.download_url_x64, r.md5_64, code);
    // The same digest order as for the dependents above: md5, both history lists, then md5_64.
    track.SetTrackField("serverxmlmd5", JoinDigests(r.md5, r.history_md5_32, r.history_md5_64, r.md5_64));
    track.SetTrackField("xmlprodcutver", r.version);

    if (fetch_track_id) track.SetTrackId(fetch_track_id());
    return true;
}

}  // namespace orb
