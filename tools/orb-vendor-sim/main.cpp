// orb-vendor-sim: the vendor's services on loopback for tests and the demo. See sim_config.h for
// the configuration file, journal.h for the journal and each *_service.h for what it answers.
//
// Start-up: once every listener is bound the simulator prints one JSON line on stdout,
//   {"event":"ready","pid":…,"journal":…,"listeners":[{"name":…,"address":…,"port":…,"tls":…,
//    "url":…}],"packages":[{"path":…,"size":…,"md5":…}]}
// and serves until SIGTERM, SIGINT or SIGHUP; then pauses are cut short, the listeners stop and
// it exits 0. A configuration or bind failure prints a message on stderr and exits 2.
#include <cjson/cJSON.h>
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/orb-vendor-sim/listener.h"
#include "tools/orb-vendor-sim/router.h"
#include "tools/orb-vendor-sim/sim_state.h"

namespace {

using orb::vendorsim::BoundListener;
using orb::vendorsim::ListenerConfig;
using orb::vendorsim::SimState;

constexpr const char* kUsage =
    "usage: orb-vendor-sim [--config FILE] [--journal FILE] [--listen ADDRESS:PORT]... [--help]\n"
    "  --config FILE          JSON configuration, one object; missing sections keep the built-in\n"
    "                         defaults, an unknown section or member is an error\n"
    "  --journal FILE         append one JSON line per received request to FILE (mode 0600)\n"
    "  --listen ADDRESS:PORT  plain listener (repeatable); replaces the configured listeners,\n"
    "                         which are then named l0, l1, ...; port 0 picks a free port\n"
    "Without --config: 127.0.0.1:18480 and 127.0.0.2:18480, product 1234, package\n"
    "/packages/kestrelvane-sample-setup.\n"
    "\n"
    "Configuration sections:\n"
    "  listeners  [{name, address, port (0: any free), tls {cert, key}, api_code, api_codes,\n"
    "              analytics_status, resolve_status}]\n"
    "  packages   [{path, file | size + seed, content_type, last_modified, size_by_listener,\n"
    "              faults {listeners, rate_limit, drop_after, ignore_range, wrong_content_range,\n"
    "              chunked, redirects [{kind, listener, status}], fail_first, stall_after,\n"
    "              stall_ms, error_content_type}}]\n"
    "  runtimes   [{product_id, appid, channel, platform, xml | xml_file | runtime {..}, bind}]\n"
    "  pages      [{path, content_type, body, status}]  (replace the built-in pages)\n"
    "  product    {brand, name}  the names the built-in pages show (default: the first\n"
    "              runtime's name)\n"
    "  api        {app_key, app_secret, token, track_ids {product id: tracking id}}\n"
    "  httpdns    {account_id, access_key_id, secret, max_skew, ttl, hosts {name: [addresses]}}\n"
    "  journal    file name (--journal wins)\n"
    "Texts of runtime documents and pages may hold ${base}, ${base:NAME}, ${md5:PATH},\n"
    "${size:PATH}, ${product} and ${brand}. Relative file names are taken from the\n"
    "configuration's folder.\n"
    "\n"
    "It prints one JSON line {\"event\":\"ready\",...} with every listener's address when it\n"
    "listens, and stops on SIGTERM or SIGINT.\n"
    "exit status: 0 stopped by a signal, 1 a listener could not start (port in use), 2 usage or\n"
    "configuration error\n";

// Returns the exit code for usage and configuration errors, so callers can write "return
// Fail(...)". The two listener failures in main ignore that value and return 1.
int Fail(const std::string& message) {
    std::fprintf(stderr, "orb-vendor-sim: %s\n", message.c_str());
    return 2;
}

bool ParseListen(const std::string& text, size_t index, ListenerConfig& l) {
    // The last colon separates the port, so an address may hold colons itself: "::1:80" gives
    // address "::1" and port 80. An empty address is refused.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    l = ListenerConfig{};
    l.name = "l" + std::to_string(index);
    l.address = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    // Five digits at most keep std::stoi within int, so it cannot throw. "70000" passes this test
    // and is refused by the range check below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    l.port = std::stoi(port);
    return l.port <= 65535;
}

// Must run after every listener is bound: the ports come from state.listeners, which holds the
// number actually obtained when the configuration asked for port 0.
void PrintReady(const SimState& state) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "event", "ready");
    cJSON_AddNumberToObject(o, "pid", static_cast<double>(getpid()));
    cJSON_AddStringToObject(o, "journal", state.config.journal.c_str());
    cJSON* ls = cJSON_AddArrayToObject(o, "listeners");
    for (const BoundListener& l : state.listeners) {
        cJSON* j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "name", l.name.c_str());
        cJSON_AddStringToObject(j, "address", l.address.c_str());
        cJSON_AddNumberToObject(j, "port", l.port);
        cJSON_AddBoolToObject(j, "tls", l.tls);
        cJSON_AddStringToObject(j, "url", l.BaseUrl().c_str());
        cJSON_AddItemToArray(ls, j);
    }
    cJSON* ps = cJSON_AddArrayToObject(o, "packages");
    for (const auto& [path, content] : state.contents) {
        cJSON* j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "path", path.c_str());
        // Size and MD5 describe the package content itself; a length set through size_by_listener
        // does not show up here.
        cJSON_AddNumberToObject(j, "size", static_cast<double>(content.size()));
        cJSON_AddStringToObject(j, "md5", content.md5().c_str());
        cJSON_AddItemToArray(ps, j);
    }
    char* text = cJSON_PrintUnformatted(o);
    std::printf("%s\n", text ? text : "{}");
    // Stdout is fully buffered when it is a pipe, and the process goes on running, so without the
    // flush a parent waiting for this line would not get it.
    std::fflush(stdout);
    cJSON_free(text);
    cJSON_Delete(o);
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_file, journal;
    std::vector<std::string> listens;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // An option given last without its value fails this test and falls through to the usage
        // text and exit code 2, as does an unknown argument.
        if ((a == "--config" || a == "--journal" || a == "--listen") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--config") config_file = v;
            if (a == "--journal") journal = v;
            if (a == "--listen") listens.push_back(v);
            continue;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }

    auto state = std::make_unique<SimState>();
    state->config = orb::vendorsim::DefaultConfig();
    std::string error;
    // The file is loaded over the built-in defaults, and the command line is applied afterwards.
    // --journal and --listen therefore win wherever they stand among the arguments.
    if (!config_file.empty() && !orb::vendorsim::LoadConfigFile(config_file, state->config, error)) return Fail(error);
    if (!journal.empty()) state->config.journal = journal;
    if (!listens.empty()) {
        state->config.listeners.clear();
        for (const std::string& text : listens) {
            ListenerConfig l;
            // The current list size serves as index, so the names count up from l0 in the order
            // given.
            if (!ParseListen(text, state->config.listeners.size(), l)) return Fail("bad --listen " + text);
            state->config.listeners.push_back(l);
        }
    }
    // Contents and journal are prepared before any port is bound, so an unreadable package or
    // journal file ends the start-up without opening a socket.
    if (!state->LoadContents(error)) return Fail(error);
    if (!state->journal.Open(state->config.journal, error)) return Fail(error);

    // Signals are taken by sigwait below; every thread started from here on has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that hangs up in the middle of a download then causes a failed write instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared after state and so destroyed before it: on an early return the serving threads are
    // joined while the state they use still exists.
    std::vector<std::unique_ptr<orb::vendorsim::Listener>> servers;
    for (const ListenerConfig& lc : state->config.listeners) {
        auto server = std::make_unique<orb::vendorsim::Listener>();
        BoundListener bound;
        // Points into config.listeners, so that vector must not grow, shrink or be reassigned from
        // here on.
        bound.config = &lc;
        bound.name = lc.name;
        bound.address = lc.address;
        bound.tls = lc.tls;
        if (!server->Bind(lc, bound.port, error)) {
            Fail(error);
            return 1;
        }
        state->listeners.push_back(bound);
        servers.push_back(std::move(server));
    }
    // Serving starts only after the loop above has bound every listener. A redirect to another
    // listener needs that listener's final port, and the references into state->listeners handed
    // out here would dangle if a later push_back moved the elements.
    for (size_t i = 0; i < servers.size(); ++i) {
        orb::vendorsim::InstallRoutes(servers[i]->server(), *state, state->listeners[i]);
        servers[i]->Start();
    }
    // The ready line promises that clients can connect, so it waits for all servers.
    for (auto& server : servers)
        if (!server->WaitRunning()) {
            Fail("a listener did not start");
            return 1;
        }
    PrintReady(*state);

    int sig = 0;
    // The main thread sleeps here while the listeners' threads do the work. The signals must be
    // blocked for sigwait to receive them; otherwise their normal action would be taken.
    sigwait(&stop_signals, &sig);
    // Comes before the Stop calls: a worker may be in the middle of a configured stall, and Stop
    // joins the serving thread, so shutdown would otherwise last as long as the stall.
    state->RequestStop();
    for (auto& server : servers) server->Stop();
    servers.clear();
    return 0;
}
