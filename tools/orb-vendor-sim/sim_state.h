// What every endpoint of the simulator shares: the configuration, the journal, the package
// contents, the bound listeners, the tokens and uploads handed out, per-package request counts
// and the stop signal that cuts every deliberate pause short.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/orb-vendor-sim/journal.h"
#include "tools/orb-vendor-sim/package_content.h"
#include "tools/orb-vendor-sim/sim_config.h"

struct cJSON;
namespace httplib {
struct Response;
}

namespace orb::vendorsim {

struct BoundListener {
    const ListenerConfig* config = nullptr;
    std::string name;
    std::string address;
    int port = 0;
    bool tls = false;
    // "http://127.0.0.1:18480" (no trailing slash)
    std::string BaseUrl() const;
};

class SimState {
public:
    SimConfig config;
    Journal journal;
    std::map<std::string, PackageContent> contents;  // by package path
    std::vector<BoundListener> listeners;             // filled once before serving starts

    // Computes every package's length and digest.
    bool LoadContents(std::string& error);
    const PackageConfig* Package(const std::string& path) const;
    const BoundListener* Listener(const std::string& name) const;

    // One more request reached the package at path; answers the count including this one.
    int CountRequest(const std::string& path);

    std::string IssueToken();
    bool KnownToken(const std::string& token);
    // Remembers an upload answer's id.
    std::string NewUploadId();
    bool KnownUpload(const std::string& id);
    long long NewTicketId();

    // Placeholders ${base}, ${base:NAME}, ${md5:PATH}, ${size:PATH} replaced (unknown ones stay).
    std::string Expand(const std::string& text, const BoundListener& self) const;

    // Sleeps up to ms; false when the simulator is stopping (the sleep ends early then).
    bool Pause(long long ms);
    void RequestStop();
    bool stopping();

private:
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::string, int> counts_;
    std::set<std::string> tokens_;
    std::set<std::string> uploads_;
    long long next_upload_ = 1;
    long long next_ticket_ = 48000001;
};

// Writes the record with "status" (and decoded, which it takes over, when not null) to the
// journal and fills the answer.
void Finish(SimState& state, cJSON* record, cJSON* decoded, httplib::Response& res, int status,
            const std::string& body, const std::string& content_type);

}  // namespace orb::vendorsim
