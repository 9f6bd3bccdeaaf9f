// The server runtime description: asked once per run, just before the download, from a static
// file next to the package or from the vendor's runtime service, and read into the product
// record's RuntimeInfo. The service's dependent products are merged into the dependent list.
// The embedded values stay the fallback: a failed request or an unusable answer changes nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "config/product_config.h"

namespace orb {

class TrackReport;
class EventReporter;

// The request URL. Static file form when AppID and Channel are both set: Downurl.Url_Down up to
// its last "/" (all of it when it has none) + "/xml/" + AppID + "_" + Channel + ".xml". Service
// form otherwise: ServerHost + "rest/v2/downloader/runtime/?client_sign=…&product_id=…&orb=…
// &platform=linux_x64" (linux_x86 on a 32-bit machine). Query values are percent-encoded where
// they hold anything but letters, digits, "-", ".", "_", "~", "{" and "}".
std::string RuntimeRequestUrl(const ProductConfig& product, const std::string& client_sign,
                              const std::string& orb_version, bool is_64bit);

// The installer's version as the service is told it: the first three numbers of the own version
// ("%d.%d.%d"), or "3.0.5" when there is none.
std::string RuntimeOrbVersion(const std::string& own_version);

// The non-empty digests joined with "," in the order given.
std::string JoinDigests(const std::string& a, const std::string& b, const std::string& c, const std::string& d);

// What reading an answer found.
struct ServerXmlOutcome {
    bool parsed = false;      // well-formed with a kvrp root
    bool downloader = false;  // kvrp has a downloader
    bool runtime = false;     // downloader has a runtime
    int bind_items = 0;       // bind items read, kept or not
};

// Reads an answer into the record: the runtime fields, the "_t=" parameter on banner_url (now in
// seconds since 1970) whenever a downloader element is present, and the bind items (an item with
// a product id and at least one package URL replaces the dependent of the same id, which moves to
// the end, and is marked in the track report with its digest list). Logs as the loader does.
ServerXmlOutcome ApplyServerXml(const std::string& body, ProductConfig& product, std::int64_t now,
                                TrackReport& track);

// The whole step: builds the URL, asks (GET over HTTP/1.0, answer taken whatever the status),
// applies the answer, reports the downloader_config event and the track fields "serverxmlmd5"
// and "xmlprodcutver", then stores the tracking id that fetch_track_id answers. Always true.
bool LoadServerXml(ProductConfig& product, const std::function<std::string()>& fetch_track_id);
// given_body: the runtime description to use instead of asking the network (an offline
// folder's); used_body: receives the text that was applied.
bool LoadServerXml(ProductConfig& product, const std::function<std::string()>& fetch_track_id,
                   TrackReport& track, EventReporter& events, const std::string* given_body = nullptr,
                   std::string* used_body = nullptr);

}  // namespace orb
