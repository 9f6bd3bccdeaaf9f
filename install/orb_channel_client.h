// The window process's orchestrator: every OrbService call becomes a record to the root broker
// (install/orb_channel.h) and waits for its answer; the broker's notices reach the notify handler.
//
// Any thread may call; each call blocks its caller until the answer (or the end of the channel,
// which answers every waiting and later call with false, empty or 0). The reader thread delivers
// the notices, as the engine's threads do in one process. The records are mirrors the broker
// refreshes with every answer; they are read without a lock, as the in-process records are.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "install/orb_channel.h"
#include "install/orb_service.h"
#include "telemetry/analytics_kit.h"

namespace orb {

class OrbChannelClient : public OrbService {
public:
    // fd: the window process's end of the pair (owned from now on).
    explicit OrbChannelClient(int fd);
    ~OrbChannelClient() override;
    OrbChannelClient(const OrbChannelClient&) = delete;
    OrbChannelClient& operator=(const OrbChannelClient&) = delete;

    // Waits for the broker's Welcome (the records) and starts the reader; false when none came
    // (then startup_failure() names the box to show when the broker's startup failed).
    bool Connect();
    const std::optional<std::pair<std::string, std::string>>& startup_failure() const { return startup_failure_; }
    // Runs once, on the reader thread, when the broker's end closed without the window closing.
    void SetBrokerGone(std::function<void()> gone) { broker_gone_ = std::move(gone); }
    // This process is closing: no broker-gone notice after this.
    void Close(int close_type);
    bool connected() const { return !closed_.load(); }
    // Names the main window to the broker (for a second instance to bring it forward).
    void ReportWindow(unsigned window_id);
    // Answers the broker's ProxyQuery records: the desktop user's proxy settings for a URL, as
    // this process (that user) resolves them. Each query is resolved on a thread of its own, so
    // that a slow resolver (a PAC script) holds up neither the notices nor the other queries.
    // None set: every query is answered with no settings.
    using ProxyResolver = std::function<std::vector<std::string>(const std::string& url)>;
    void SetProxyResolver(ProxyResolver resolver);

    // Window-side extras that travel over the channel too.
    void SendLog(int level, const std::string& message);
    void TrackEvent(const std::string& event, const AnalyticsProperties& properties);
    // Hands the window's part of the install track report (its fields, marks, remarks and event
    // records) to the broker; only what was not handed over yet is sent again.
    void SyncTrackReport();
    void SendTrackReport();
    bool EnsureFolder(const std::string& path);
    bool FolderWritable(const std::string& path);
    bool SendTicket(const std::string& contact, const std::string& remark);

    // OrbService
    const StartupState& Startup() override { return startup_; }
    const ProductConfig& Product() override { return product_; }
    const RunConfig& Run() override { return run_; }
    void SetChosenLanguage(const std::string& name) override;
    bool SetInstallPath(const std::string& path) override;
    void SetJoinExp() override;
    bool SetTaskSaveFolder(std::int32_t task_id, const std::string& folder) override;
    void RemoveRunConfig() override;
    void SetNotifyHandler(OrbNotifyHandler* handler) override { handler_.store(handler); }
    void PrepareDown() override;
    bool InitTelemetry(const std::string& project, const std::string& tid) override;
    bool IsNotSupportX86() override;
    void BuildInstallPara(const std::string& language_code) override;
    void StartDownTask(TaskKind kind) override;
    bool WriteRunConfig() override;
    bool InstallTask(TaskKind kind) override;
    void RetryDownTask(std::int32_t task_id) override;
    void StopDownTasks() override;
    bool CollectTaskReport() override;
    std::string GetDisplayName() const override;
    bool IsProcessRunning(const std::string& path) const override;
    bool CheckInstallSpace(const std::string& folder, bool estimate) const override;
    std::string AutoSelectFolder(std::int64_t required) const override;
    std::int64_t PackageSize() const override;
    bool HasCompanionForkDependent() const override;
    std::vector<DownloadTask> Tasks() const override;
    std::optional<DownloadTask> FindTask(std::int32_t task_id) const override;
    std::int32_t CountDownAttempt(std::int32_t task_id) override;
    std::int32_t CountInstallAttempt(std::int32_t task_id) override;
    void StartCompanion() override;
    bool LaunchProduct() override;
    bool OpenFollowUpPages() override;
    bool OpenPackagePage() override;
    bool OpenInstallErrorPage() override;
    // Opened right here, as the desktop user; no record.
    bool OpenUrl(const std::string& url, bool thank_you) override;

private:
    channel::Writer Request(channel::Record type);
    // Sends and waits; nullopt when the channel ended. Refreshes the run mirror from the answer.
    std::optional<channel::Message> Call(const channel::Writer& w) const;
    bool CallOk(const channel::Writer& w) const;
    void ReadLoop();

    int fd_;
    StartupState startup_;
    ProductConfig product_;
    mutable RunConfig run_;
    std::atomic<OrbNotifyHandler*> handler_{nullptr};
    std::function<void()> broker_gone_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> closing_{false};
    mutable std::atomic<std::uint32_t> next_request_{1};
    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    mutable std::map<std::uint32_t, std::optional<channel::Message>> pending_;
    std::mutex sync_mutex_;
    std::size_t events_sent_ = 0;
    std::thread reader_;
    std::optional<std::pair<std::string, std::string>> startup_failure_;
    // The channel's descriptor as the query threads see it: -1 once this client is gone.
    struct QueryEnd {
        std::mutex mutex;
        int fd = -1;
    };
    std::shared_ptr<QueryEnd> query_end_;
    std::mutex resolver_mutex_;
    ProxyResolver resolver_;
    void AnswerProxyQuery(const std::string& url);
};

}  // namespace orb
