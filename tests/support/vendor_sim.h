// VendorSim: runs the vendor simulator (tools/orb-vendor-sim) as a child process for one test.
//
// Typical use:
//
//   orb::test::TempTree tree;                  // first: the sim inherits ORB_SYSROOT/HOME/TMPDIR
//   orb::test::VendorSim sim;
//   ASSERT_TRUE(sim.Start()) << sim.error();   // default content, two listeners on free ports
//   std::string url = sim.Url("/packages/kestrelvane-sample-setup");     // listener "a"
//   ... run the code under test against url ...
//   auto hits = sim.Journal("package");        // what the sim received, parsed
//   EXPECT_EQ(hits[0].Header("Range"), "bytes=0-1");
//
// Start(config) takes the simulator's JSON configuration text (tools/orb-vendor-sim/sim_config.h
// documents every member). Sections left out keep the built-in defaults, so a test names only
// what it changes: listeners, packages with faults, runtime descriptions, API values, HTTP DNS
// hosts. Listeners should use port 0 (a free port is picked); the bound ports come back from
// the simulator's ready line. Start() with no argument uses DefaultTestConfig(): listener "a" on
// 127.0.0.1 and "b" on 127.0.0.2, both plain http on free ports, with the default product 1234
// runtime description and the generated package /packages/kestrelvane-sample-setup. Relative
// file names in the configuration (package files, certificates) are relative to folder(), so
// write such files there (or use absolute paths). For an https listener write certificates with
// MakeTestCertificates (tests/support/test_ca.h) and name them under "tls".
//
// Placeholders in runtime documents: ${base} (the receiving listener's URL), ${base:NAME},
// ${md5:PATH}, ${size:PATH} — so a runtime description can name the packages it serves.
//
// Journal: every request the simulator receives becomes one JournalRecord, written before the
// answer is sent, so once a client has its answer the record is there (except "rejected"
// records: requests the HTTP layer refused before routing, such as an unreadable Range header,
// are written just after their answer; read those with WaitJournal). endpoint is one of
// package, redirect, page, runtime_static, runtime, token, series, upload, ticket, track,
// analytics, trackid, resolve, unknown, rejected. decoded holds what the endpoint read (JSON bodies under
// "json", analytics records under "records", upload parts under "parts", the fault applied to a
// package answer under "fault", "token_ok", "signature_ok", ...); read it with Field().
//
// The child process lives in its own folder (a fresh folder under $TMPDIR holding config.json,
// journal.jsonl and stderr.txt) and is stopped (SIGTERM, then SIGKILL if it does not end) by
// Stop() or the destructor. Nothing here throws; failures are reported by results and error().
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <set>
#include <tuple>
#include <vector>

#include <sys/types.h>

namespace orb::test {

struct SimListener {
    std::string name;     // as configured ("a", "b", ...)
    std::string address;  // "127.0.0.1"
    int port = 0;         // bound port
    bool tls = false;
    std::string url;      // "http://127.0.0.1:PORT" without trailing slash
};

struct SimPackage {
    std::string path;  // "/packages/kestrelvane-sample-setup"
    std::uint64_t size = 0;
    std::string md5;   // lower-case hexadecimal digest of the whole file (default length)
};

struct JournalRecord {
    double time = 0;  // seconds since 1970
    std::string listener;
    std::string endpoint;
    std::string method;   // "GET", "HEAD", "POST", ...
    std::string path;     // decoded path, no query
    std::string query;    // raw text after "?"
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    int status = 0;       // HTTP status the simulator answered
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;     // the request body as received (bytes)
    std::string decoded;  // compact JSON object of the decoded fields, "" when none

    // First header of that name (case-insensitive), "" when absent.
    std::string Header(std::string_view name) const;
    // Query parameter, percent-decoded ('+' read as a blank), "" when absent.
    std::string Param(std::string_view name) const;
    // Member of decoded by a dotted path: "json.product_id", "records.0.event",
    // "records.0.properties.pid". Strings come back as they are, numbers in their shortest form
    // (integers without a fraction), true/false, objects and arrays as compact JSON; "" when absent.
    std::string Field(std::string_view dotted_path) const;
    bool HasField(std::string_view dotted_path) const;
};

class VendorSim {
public:
    VendorSim();
    ~VendorSim();
    VendorSim(const VendorSim&) = delete;
    VendorSim& operator=(const VendorSim&) = delete;

    // Two plain listeners "a" (127.0.0.1) and "b" (127.0.0.2) on port 0; everything else default.
    static std::string DefaultTestConfig();

    // Writes the configuration to folder()/config.json, starts the simulator and waits for its
    // ready line. False (with error()) when it failed to start; a running simulator is stopped first.
    bool Start(const std::string& config_json = DefaultTestConfig());
    // Stops the simulator and waits for it; the journal stays readable.
    void Stop();
    bool running() const { return pid_ > 0; }
    // How the last stopped simulator ended: its exit code, or minus the signal that ended it
    // (-9 when it had to be killed because it did not stop on SIGTERM); 0 before any stop.
    int exit_code() const { return exit_code_; }
    const std::string& error() const { return error_; }
    // The folder of this run (config.json, journal.jsonl, stderr.txt); write extra files here.
    const std::string& folder() const { return folder_; }
    std::string JournalPath() const { return folder_ + "/journal.jsonl"; }

    const std::vector<SimListener>& listeners() const { return listeners_; }
    // The named listener; a listener with an empty name (and port 0) when there is none.
    SimListener Listener(const std::string& name = "a") const;
    // Listener URL + path: Url("/x") is "http://127.0.0.1:PORT/x" for listener "a".
    std::string Url(const std::string& path, const std::string& listener = "a") const;
    const std::vector<SimPackage>& packages() const { return packages_; }
    // The package at path; size 0 and empty md5 when the simulator serves none there.
    SimPackage Package(const std::string& path) const;

    // Every record so far, in arrival order; with an endpoint, only that endpoint's records.
    std::vector<JournalRecord> Journal(std::string_view endpoint = {}) const;
    // Journal(endpoint), re-read until it holds at least count records or timeout_ms passed.
    std::vector<JournalRecord> WaitJournal(std::string_view endpoint, size_t count, int timeout_ms = 10000) const;

private:
    bool ReadReady(int fd);
    std::string folder_;
    std::string error_;
    pid_t pid_ = -1;
    int exit_code_ = 0;
    std::vector<SimListener> listeners_;
    std::vector<SimPackage> packages_;
};

// Every analytics record the simulator decoded, as (event, properties.<first>, properties.<second>).
std::multiset<std::tuple<std::string, std::string, std::string>> AnalyticsEvents(const VendorSim& sim,
                                                                                  const std::string& first,
                                                                                  const std::string& second);

}  // namespace orb::test
