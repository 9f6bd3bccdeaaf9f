// The server runtime description, a UTF-8 XML document rooted at kvrp:
//   <kvrp><downloader><runtime>…fields…</runtime><bind><item>…</item>…</bind></downloader></kvrp>
// in both request forms:
//   static file  GET <any folder>/xml/<AppID>_<Channel>.xml
//   service      GET <any prefix>/rest/v2/downloader/runtime/?client_sign=…&product_id=…&orb=…&platform=…
// A runtime entry of the configuration either holds the whole document ("xml") or its fields
// ("runtime", "bind"), written in the configured order; placeholders are expanded per request.
// The service form picks the entry by product_id (and platform, when the entry names one).
// Unknown files and products answer 404 with a short text: the client then keeps its embedded
// values, as it does for any unusable answer.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orb::vendorsim {

class SimState;
struct BoundListener;

// False when the path is not of the static file form.
bool ServeRuntimeFile(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);
void ServeRuntimeService(SimState& state, const BoundListener& self, const httplib::Request& req,
                         httplib::Response& res);

}  // namespace orb::vendorsim
