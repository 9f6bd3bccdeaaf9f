// The broker's end of the channel (install/orb_channel.h): serves the window process's records
// for the orchestrator of the root process and sends the orchestrator's notices back.
//
// Serve runs on the broker's main thread; each answered record runs on a worker thread of its
// own (a download start or an installer run blocks for long), at most kMaxInFlight at once. The
// notices come on the engine's and the install thread's threads. All sends go through one socket
// whose kernel keeps each record whole.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/orb_channel.h"
#include "install/orb_channel_crash.h"
#include "install/orb_channel_proxy.h"
#include "install/orb_mgr.h"

namespace orb {

class LanguageTable;

class OrbChannelServer : public OrbNotifyHandler {
public:
    static constexpr int kMaxInFlight = 16;

    // fd: the broker's end of the pair; window_uid: the only user whose records are served.
    // proxy_wait: how long the engine waits for the window's answer on the desktop's proxy
    // settings for an origin.
    OrbChannelServer(OrbMgr& mgr, const LanguageTable& lang, int fd, unsigned window_uid,
                     std::chrono::milliseconds proxy_wait = channel::DesktopProxyAsks::kAnswerWait);
    ~OrbChannelServer() override;
    OrbChannelServer(const OrbChannelServer&) = delete;
    OrbChannelServer& operator=(const OrbChannelServer&) = delete;

    struct Ending {
        bool orderly = false;  // the window sent Close before it went
        int close_type = -1;
        std::optional<CrashFacts> crash;  // what the window's crash handler reported
        std::string dump;                 // its dump, when it arrived whole
    };
    // Sends the Welcome and serves until the window's end closes, Stop is called or too many faulty
    // records came; then waits for the running requests. Registers itself as the orchestrator's
    // notify handler and the engine's asker of the desktop's proxy settings meanwhile.
    Ending Serve();
    // Ends Serve from another thread or a signal source (the socket is shut down).
    void Stop();

    // One record as Serve handles it, on the calling thread (tests, fuzzing): the answer to send,
    // or empty when none is due. Faulty records count towards the limit.
    std::string Handle(const std::string& bytes, std::optional<unsigned> sender_uid);

    void OnFinished(const DownloadTask& task, std::int32_t result) override;
    void OnProgress(std::int64_t total, std::int64_t downloaded, std::int32_t task_count,
                    std::int32_t active_count) override;
    void OnInstall(const DownloadTask& task, std::int32_t code) override;

    int errors() const { return errors_.load(); }
    // Called on the serving thread when the window process names its main window.
    void SetWindowCreated(std::function<void(unsigned)> created) { window_created_ = std::move(created); }

private:
    channel::BrokerFacts Facts() const;
    // Runs a checked request; the answer's fields.
    void Run(const channel::Message& m, channel::Writer& answer);
    void ApplyTrackSync(const channel::Message& m);
    bool SendTicket(const std::string& contact, const std::string& remark);
    void Send(const channel::Writer& w);
    void JoinFinished(bool all);

    OrbMgr& mgr_;
    const LanguageTable& lang_;
    int fd_;
    unsigned window_uid_;
    std::atomic<int> errors_{0};
    std::atomic<bool> closed_orderly_{false};
    std::atomic<int> close_type_{-1};
    channel::WindowCrash crash_;  // the serving thread's only
    // Shared with the engine's asker, which may still be called on an engine thread after Serve.
    std::shared_ptr<channel::DesktopProxyAsks> proxy_asks_;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::function<void(unsigned)> window_created_;
    std::mutex workers_mutex_;
    std::vector<Worker> workers_;
};

}  // namespace orb
