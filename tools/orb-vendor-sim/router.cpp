/*
 * Binds the request patterns of one listener's HTTP server to endpoint handlers, which are called
 * with the shared state and that listener. httplib takes the first pattern that matches in the
 * order they were added, so the catch-all of each method has to stay last. Answers made here go
 * through Finish, which journals them before they are sent. The logger, which runs after the
 * response, then adds a record only for a request that has none yet.
 */
#include "tools/orb-vendor-sim/router.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <exception>

#include "tools/orb-vendor-sim/analytics_service.h"
#include "tools/orb-vendor-sim/api_service.h"
#include "tools/orb-vendor-sim/httpdns_service.h"
#include "tools/orb-vendor-sim/package_service.h"
#include "tools/orb-vendor-sim/runtime_service.h"
#include "tools/orb-vendor-sim/sim_state.h"

namespace orb::vendorsim {
namespace {

void Unknown(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    Finish(state, RequestRecord(req, self.name, "unknown"), nullptr, res, 404, "not found\n", "text/plain");
}

// The path has to match exactly, and of two pages with the same path the first wins. The body is
// expanded per request, so ${base} becomes the URL of the listener that was asked.
bool ServePage(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    for (const PageConfig& page : state.config.pages) {
        if (page.path != req.path) continue;
        Finish(state, RequestRecord(req, self.name, "page"), nullptr, res, page.status, state.Expand(page.body, self),
               page.content_type);
        return true;
    }
    return false;
}

}  // namespace

// The handlers keep bare pointers to state and self, so both must outlive the server.
void InstallRoutes(httplib::Server& server, SimState& state, const BoundListener& self) {
    SimState* s = &state;
    const BoundListener* me = &self;
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    auto route = [s, me](void (*serve)(SimState&, const BoundListener&, Req, Res)) {
        return [s, me, serve](Req req, Res res) { serve(*s, *me, req, res); };
    };

    // On a plain listener this pattern still claims the path, so a page configured as /resolve is
    // never reached.
    server.Get("/resolve", [s, me](Req req, Res res) {
        if (me->tls)
            ServeResolve(*s, *me, req, res);
        else
            Unknown(*s, *me, req, res);
    });
    server.Get(R"((.*)/rest/v2/downloader/runtime/?)", route(ServeRuntimeService));
    server.Get(R"((.*)/api/v1/prodweb/trk)", route(ServeTrackId));
    // The first function to return true has answered the request and the rest are skipped; a page
    // therefore wins over a runtime file of the same path.
    server.Get(R"(.*)", [s, me](Req req, Res res) {
        if (ServePackage(*s, *me, req, res) || ServePage(*s, *me, req, res) || ServeRuntimeFile(*s, *me, req, res))
            return;
        Unknown(*s, *me, req, res);
    });

    server.Post(R"((.*)/v3/user/client/token)", route(ServeToken));
    server.Post(R"((.*)/v1/product/series)", route(ServeSeries));
    server.Post(R"((.*)/v1/crm/ticket/file/upload)", route(ServeUpload));
    server.Post(R"((.*)/v1/support/tickets)", route(ServeTicket));
    server.Post(R"((.*)/rest/v2/downloader/track)", route(ServeTrack));
    server.Post(R"((.*)/sa)", route(ServeAnalytics));
    server.Post(R"(.*)", route(Unknown));
    server.Put(R"(.*)", route(Unknown));
    server.Delete(R"(.*)", route(Unknown));
    server.Patch(R"(.*)", route(Unknown));

    server.set_logger([s, me](Req req, const httplib::Response& res) {
        if (Journal::TakeWritten()) return;
        cJSON* record = RequestRecord(req, me->name, "rejected");
        cJSON_AddNumberToObject(record, "status", res.status);
        s->journal.Write(record);
        // Takes back the mark left by the write just above, so that it does not hide a later
        // request from the check at the top.
        Journal::TakeWritten();
    });
    // Gives a request whose handler threw a record of its own with status 500; without it the
    // logger would journal it as rejected.
    server.set_exception_handler([s, me](Req req, Res res, std::exception_ptr) {
        Finish(*s, RequestRecord(req, me->name, "unknown"), nullptr, res, 500, "internal error\n", "text/plain");
    });
}

}  // namespace orb::vendorsim
