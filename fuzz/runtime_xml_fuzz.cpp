// The vendor service's runtime description, read into a product record that already lists
// dependents, so that the merge of bind items meets ids it replaces and ids it adds.
#include <set>

#include "config/product_config.h"
#include "config/server_xml.h"
#include "fuzz/fuzz_support.h"
#include "telemetry/track_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orb::TrackReport& track = orb::TrackReport::Instance();
    track.ResetForTest();
    orb::ProductConfig product;
    for (const char* id : {"77", "80", ""}) {
        orb::DependentItem d;
        d.ProductID = id;
        d.Url_Down = "http://dl.test/" + std::string(id);
        product.dependents.push_back(d);
    }
    const std::size_t before = product.dependents.size();
    orb::ServerXmlOutcome got = orb::ApplyServerXml(orb::fuzz::Text(data, size), product, 1700000000, track);

    FUZZ_CHECK(!got.downloader || got.parsed);
    FUZZ_CHECK(!got.runtime || got.downloader);
    // A merge replaces or adds; it never loses a dependent, nor lists a service id twice.
    FUZZ_CHECK(product.dependents.size() >= before);
    FUZZ_CHECK(product.dependents.size() <= before + static_cast<std::size_t>(got.bind_items));
    std::set<std::string> ids;
    for (std::size_t i = before; i < product.dependents.size(); ++i)
        FUZZ_CHECK(ids.insert(product.dependents[i].ProductID).second);
    return 0;
}
