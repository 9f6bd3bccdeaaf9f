/*
 * Turns method calls into records sent to the broker over one socket and turns the broker's
 * records back into return values and handler calls. Connect reads the first record itself and
 * then starts a reader thread, which from then on is the one place where records are received. A
 * request registers its id, is sent, and blocks its caller until the reader stores the Answer with
 * that id or the channel ends. So the requests that wait need a successful Connect, and they must
 * not be made on the reader thread, where the handler's OnFinished, OnInstall and OnProgress run.
 */
#include "install/orb_channel_client.h"

#include <poll.h>

#include "install/orb_channel_mirror.h"
#include "install/pages.h"
#include "platform/record_socket.h"
#include "telemetry/track_report.h"

namespace orb {

using channel::Message;
using channel::Record;
using channel::Tag;
using channel::Writer;

namespace {
// The broker reads the product records and takes the instance lock first.
constexpr int kWelcomeWaitMs = 60000;
}  // namespace

// The descriptor is also kept in a shared QueryEnd, because the detached proxy threads may outlive
// this object and must not reach it through its members.
OrbChannelClient::OrbChannelClient(int fd) : fd_(fd), query_end_(std::make_shared<QueryEnd>()) { query_end_->fd = fd; }

// The order matters. closing_ keeps ReadLoop from reporting a lost broker, and setting the shared
// fd to -1 under its mutex waits for a proxy answer being sent right now and makes later ones skip
// their send. The descriptor is closed only after the join, so the reader can't be left receiving
// on a number the system has given to another file.
OrbChannelClient::~OrbChannelClient() {
    closing_.store(true);
    {
        std::lock_guard<std::mutex> lock(query_end_->mutex);
        query_end_->fd = -1;
    }
    platform::ShutdownRecordSocket(fd_);
    if (reader_.joinable()) reader_.join();
    platform::CloseRecordSocket(fd_);
}

// Runs before the reader thread exists, so it may receive directly. It returns true only when a
// Welcome arrived with all three groups readable.
bool OrbChannelClient::Connect() {
    struct pollfd p {fd_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1, so both end here.
    if (poll(&p, 1, kWelcomeWaitMs) != 1) return false;
    std::string bytes;
    if (platform::ReceiveRecord(fd_, channel::kMaxRecordBytes, bytes) != platform::ReceiveStatus::Record) return false;
    const std::optional<Message> m = channel::DecodeBrokerRecord(bytes, nullptr);
    // Still a failed connect, but the caption and text are kept so that the caller can tell the
    // user why.
    if (m && m->type == Record::StartupFailed) startup_failure_ = std::make_pair(m->Text(Tag::Name), m->Text(Tag::Text));
    if (!m || m->type != Record::Welcome) return false;
    const channel::Field* s = m->Find(Tag::Startup);
    const channel::Field* p2 = m->Find(Tag::Product);
    const channel::Field* r = m->Find(Tag::Run);
    if (!s || !p2 || !r || !channel::ReadMirror(s->bytes, startup_) || !channel::ReadMirror(p2->bytes, product_) ||
        !channel::ReadMirror(r->bytes, run_))
        return false;
    // Started last, so the reader never runs beside the filling of startup_, product_ and run_.
    reader_ = std::thread([this] { ReadLoop(); });
    return true;
}

void OrbChannelClient::Close(int close_type) {
    // Set before the request goes out, since the channel may end as soon as the broker has it and
    // ReadLoop must then not call broker_gone_.
    closing_.store(true);
    CallOk(Request(Record::Close).Number(Tag::CloseType, close_type));
}

// The id is stored locally even when it is 0, but 0 isn't sent because the record's range starts
// at 1.
void OrbChannelClient::ReportWindow(unsigned window_id) {
    startup_.MainHwnd = window_id;
    if (window_id != 0) CallOk(Request(Record::WindowCreated).Number(Tag::Number, window_id));
}

void OrbChannelClient::SetProxyResolver(ProxyResolver resolver) {
    std::lock_guard<std::mutex> lock(resolver_mutex_);
    resolver_ = std::move(resolver);
}

void OrbChannelClient::AnswerProxyQuery(const std::string& url) {
    ProxyResolver resolver;
    {
        std::lock_guard<std::mutex> lock(resolver_mutex_);
        // Copied so that the lock isn't held while the resolver runs. A later SetProxyResolver
        // affects only queries that come after it.
        resolver = resolver_;
    }
    // Left to run on its own: a resolver that never answers must not hold this process's end.
    std::thread([url, resolver = std::move(resolver), end = query_end_] {
        // With no resolver, or one that finds nothing, the list stays empty and the record still
        // goes out with its Url alone, so the broker isn't left without a reply.
        std::vector<std::string> answers;
        if (resolver) answers = resolver(url);
        Writer w(Record::DesktopProxy, 0);
        w.Text(Tag::Url, url);
        std::size_t count = 0;
        // These limits match the record's schema: one empty, oversized or NUL-bearing entry is
        // dropped here rather than risking refusal of the whole record. Of ten usable entries the
        // first eight are sent.
        for (const std::string& a : answers)
            if (!a.empty() && a.size() <= 2048 && a.find('\0') == std::string::npos && count < 8) {
                w.Text(Tag::Answer, a);
                ++count;
            }
        // Held through the send, so the destructor can't close the descriptor between the check
        // and its use.
        std::lock_guard<std::mutex> lock(end->mutex);
        if (end->fd >= 0) platform::SendRecordWithin(end->fd, w.bytes(), 1000);
    }).detach();
}

// Runs on the reader thread until the socket reports Closed or Error. A record that doesn't decode
// is skipped and the loop goes on.
void OrbChannelClient::ReadLoop() {
    for (;;) {
        std::string bytes;
        const platform::ReceiveStatus st = platform::ReceiveRecord(fd_, channel::kMaxRecordBytes, bytes);
        if (st == platform::ReceiveStatus::Closed || st == platform::ReceiveStatus::Error) break;
        if (st != platform::ReceiveStatus::Record) continue;
        std::optional<Message> m = channel::DecodeBrokerRecord(bytes, nullptr);
        if (!m) continue;
        // Loaded afresh for each record, so a handler may be set or cleared while the loop runs.
        // With a null handler, notifications are dropped.
        OrbNotifyHandler* h = handler_.load();
        switch (m->type) {
        case Record::Answer: {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = pending_.find(m->request);
            // An answer whose id has no waiting caller is discarded.
            if (it != pending_.end()) it->second = std::move(*m);
            // Callers share one condition variable, so all are woken and each checks its own id.
            answered_.notify_all();
            break;
        }
        case Record::Finished:
        case Record::Installed: {
            DownloadTask task;
            const channel::Field* t = m->Find(Tag::Task);
            if (!t || !channel::ReadMirror(t->bytes, task)) break;
            const auto code = static_cast<std::int32_t>(m->Number(Tag::Number));
            if (h && m->type == Record::Finished) h->OnFinished(task, code);
            else if (h) h->OnInstall(task, code);
            break;
        }
        case Record::ProxyQuery: {
            const std::string url = m->Text(Tag::Url);
            if (!url.empty() && url.size() <= 2048) AnswerProxyQuery(url);
            break;
        }
        case Record::Progress: {
            const std::vector<const channel::Field*> n = m->All(Tag::Number);
            // The four numbers share one tag and are told apart by position alone, so any other
            // count is ignored.
            if (h && n.size() == 4)
                h->OnProgress(n[0]->number, n[1]->number, static_cast<std::int32_t>(n[2]->number),
                              static_cast<std::int32_t>(n[3]->number));
            break;
        }
        default:
            break;
        }
    }
    {
        // The flag changes under the mutex, so a caller can't test it, miss this wake-up and then
        // wait forever.
        std::lock_guard<std::mutex> lock(mutex_);
        closed_.store(true);
        answered_.notify_all();
    }
    // Called without the lock, on the reader thread. The callback must not destroy this object,
    // because the destructor would then join the thread it is running on.
    if (!closing_.load() && broker_gone_) broker_gone_();
}

Writer OrbChannelClient::Request(Record type) { return Writer(type, next_request_.fetch_add(1)); }

// Returns nullopt when the channel has ended, the send failed, or the channel ended before an
// answer came. An answer that was already stored is still returned.
std::optional<Message> OrbChannelClient::Call(const Writer& w) const {
    const std::string& bytes = w.bytes();
    std::uint32_t id = 0;
    // Reads the id back from header bytes 4 to 7, lowest byte first. Bytes 05 01 00 00 give 0x105,
    // which is 261.
    for (int i = 3; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(bytes[4 + i]);
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_.load()) return std::nullopt;
    // The empty slot must exist before the send, or a quick answer would find no entry and be
    // thrown away.
    pending_[id];
    // Released during the send so that the reader can go on delivering answers to other callers.
    lock.unlock();
    const bool sent = platform::SendRecord(fd_, bytes);
    lock.lock();
    if (sent) answered_.wait(lock, [&] { return closed_.load() || pending_[id].has_value(); });
    std::optional<Message> answer = std::move(pending_[id]);
    pending_.erase(id);
    lock.unlock();
    if (answer) {
        // Any answer that carries Run refreshes the local copy before the caller continues, so
        // SetInstallPath and PrepareDown need no code of their own for it.
        if (const channel::Field* r = answer->Find(Tag::Run)) channel::ReadMirror(r->bytes, run_);
    }
    return answer;
}

// False covers both a refusal by the broker and the lack of any answer.
bool OrbChannelClient::CallOk(const Writer& w) const {
    const std::optional<Message> m = Call(w);
    return m && m->FlagOf(Tag::Ok);
}

// Uses request id 0, so it doesn't wait for an answer. A level outside 1 to 3 is sent as 3, and
// the text is cut to the record's bound.
void OrbChannelClient::SendLog(int level, const std::string& message) {
    Writer w(Record::Log, 0);
    w.Number(Tag::Level, level < 1 || level > 3 ? 3 : level).Text(Tag::Text, message.substr(0, 4096));
    platform::SendRecord(fd_, w.bytes());
}

// Also sent without waiting. Event names and property keys aren't checked here, so callers must
// keep to the fixed lists and to 16 properties, or the broker refuses the record.
void OrbChannelClient::TrackEvent(const std::string& event, const AnalyticsProperties& properties) {
    Writer w(Record::TrackEvent, 0);
    w.Text(Tag::Event, event);
    for (const auto& [key, value] : properties) {
        Writer p = Writer::Nested();
        p.Text(Tag::Key, key);
        if (const std::string* text = std::get_if<std::string>(&value)) p.Text(Tag::Value, text->substr(0, 512));
        else if (const std::int32_t* n = std::get_if<std::int32_t>(&value)) p.Number(Tag::Number, *n);
        else p.Number(Tag::Number, std::get<std::int64_t>(value));
        w.Group(Tag::Property, p);
    }
    platform::SendRecord(fd_, w.bytes());
}

// Copies this process's part of the track report to the broker. The lock spans the whole exchange,
// so two callers can't both send the same events.
void OrbChannelClient::SyncTrackReport() {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    TrackReport& track = TrackReport::Instance();
    Writer w = Request(Record::TrackSync);
    for (const auto& [key, value] : track.Fields()) {
        bool listed = false;
        // An unlisted key would get the whole record refused, so such fields are left out.
        for (std::string_view k : channel::kTrackFieldKeys) listed = listed || k == key;
        if (listed) w.Group(Tag::Field, Writer::Nested().Text(Tag::Key, key).Text(Tag::Value, value.substr(0, 64)));
    }
    int remarks = 0;
    for (const std::string& r : track.Remarks()) {
        // The window's remarks are its restart counts, {"retry":N}.
        const std::string prefix = "{\"retry\":";
        // Keeps just the count: {"retry":2} has 11 characters and a prefix of 9, so one character,
        // "2", is sent. {"retry":} has no count and fails the size test.
        if (r.rfind(prefix, 0) == 0 && r.size() > prefix.size() + 1 && r.back() == '}' && remarks < 16) {
            w.Text(Tag::Remark, r.substr(prefix.size(), r.size() - prefix.size() - 1));
            ++remarks;
        }
    }
    const std::vector<std::string> events = track.Events();
    // Sends only events the broker hasn't confirmed. With 3 confirmed out of 5, the entries at
    // index 3 and 4 go out.
    for (std::size_t i = events_sent_; i < events.size(); ++i) w.Text(Tag::CopyData, events[i].substr(0, 1024));
    if (track.AgreedMark()) w.Flag(Tag::Agreed, true);
    if (track.ForkedMark()) w.Flag(Tag::Forked, true);
    const auto [width, height] = track.ScreenSize();
    if (width > 0 && height > 0) w.Number(Tag::ScreenWidth, width).Number(Tag::ScreenHeight, height);
    for (const auto& [id, record] : track.Dependents())
        w.Group(Tag::DependentCode, Writer::Nested().Number(Tag::TaskId, id).Number(Tag::Number, record.install_code));
    // Moves on only after an ok answer, so events from a failed sync are sent again next time.
    if (CallOk(w)) events_sent_ = events.size();
}

void OrbChannelClient::SendTrackReport() {
    // The window's data must reach the broker before it is told to send the report.
    SyncTrackReport();
    CallOk(Request(Record::SendTrackReport));
}

bool OrbChannelClient::EnsureFolder(const std::string& path) {
    return CallOk(Request(Record::EnsureFolder).Text(Tag::Path, path));
}

bool OrbChannelClient::FolderWritable(const std::string& path) {
    return CallOk(Request(Record::FolderWritable).Text(Tag::Path, path));
}

bool OrbChannelClient::SendTicket(const std::string& contact, const std::string& remark) {
    SyncTrackReport();
    return CallOk(Request(Record::SendTicket).Text(Tag::Contact, contact.substr(0, 256)).Text(Tag::Description, remark.substr(0, 4096)));
}

void OrbChannelClient::SetChosenLanguage(const std::string& name) {
    if (!name.empty()) CallOk(Request(Record::SetLanguage).Text(Tag::Name, name));
}
bool OrbChannelClient::SetInstallPath(const std::string& path) {
    return CallOk(Request(Record::SetInstallPath).Text(Tag::Path, path));
}
void OrbChannelClient::SetJoinExp() {
    // The agreement marks go with it: a window that dies from now on still gets its report.
    SyncTrackReport();
    CallOk(Request(Record::SetJoinExp));
}
bool OrbChannelClient::SetTaskSaveFolder(std::int32_t id, const std::string& folder) {
    return CallOk(Request(Record::SetTaskSaveFolder).Number(Tag::TaskId, id).Text(Tag::Folder, folder));
}
void OrbChannelClient::RemoveRunConfig() { CallOk(Request(Record::RemoveRunConfig)); }

// The broker's answer may change the product data as well as the run data.
void OrbChannelClient::PrepareDown() {
    const std::optional<Message> m = Call(Request(Record::PrepareDown));
    if (m) {
        if (const channel::Field* p = m->Find(Tag::Product)) {
            // Decoded into a copy, so a group that fails to decode leaves product_ as it was.
            ProductConfig product = product_;
            if (channel::ReadMirror(p->bytes, product)) product_ = product;
        }
    }
}
bool OrbChannelClient::InitTelemetry(const std::string& project, const std::string& tid) {
    return CallOk(Request(Record::InitTelemetry).Text(Tag::Project, project).Text(Tag::Tid, tid));
}
bool OrbChannelClient::IsNotSupportX86() { return CallOk(Request(Record::IsNotSupportX86)); }
void OrbChannelClient::BuildInstallPara(const std::string& code) { CallOk(Request(Record::BuildInstallPara).Text(Tag::Code, code)); }
void OrbChannelClient::StartDownTask(TaskKind kind) {
    SyncTrackReport();
    CallOk(Request(Record::StartDownTask).Number(Tag::Kind, kind));
}
bool OrbChannelClient::WriteRunConfig() { return CallOk(Request(Record::WriteRunConfig)); }
bool OrbChannelClient::InstallTask(TaskKind kind) {
    SyncTrackReport();
    return CallOk(Request(Record::InstallTask).Number(Tag::Kind, kind));
}
void OrbChannelClient::RetryDownTask(std::int32_t id) { CallOk(Request(Record::RetryDownTask).Number(Tag::TaskId, id)); }
void OrbChannelClient::StopDownTasks() { CallOk(Request(Record::StopDownTasks)); }
bool OrbChannelClient::CollectTaskReport() {
    SyncTrackReport();
    return CallOk(Request(Record::CollectTaskReport));
}

std::string OrbChannelClient::GetDisplayName() const {
    // Const methods build the Writer themselves because Request isn't const. They draw from the
    // same counter, which keeps ids distinct among waiting calls.
    const std::optional<Message> m = Call(Writer(Record::GetDisplayName, next_request_.fetch_add(1)));
    return m ? m->Text(Tag::Text) : std::string();
}
bool OrbChannelClient::IsProcessRunning(const std::string& path) const {
    return CallOk(Writer(Record::IsProcessRunning, next_request_.fetch_add(1)).Text(Tag::Path, path));
}
bool OrbChannelClient::CheckInstallSpace(const std::string& folder, bool estimate) const {
    return CallOk(Writer(Record::CheckInstallSpace, next_request_.fetch_add(1)).Text(Tag::Path, folder).Flag(Tag::Flag, estimate));
}
std::string OrbChannelClient::AutoSelectFolder(std::int64_t required) const {
    const std::optional<Message> m =
        Call(Writer(Record::AutoSelectFolder, next_request_.fetch_add(1)).Number(Tag::Number, required < 0 ? 0 : required));
    return m ? m->Text(Tag::Text) : std::string();
}
std::int64_t OrbChannelClient::PackageSize() const {
    const std::optional<Message> m = Call(Writer(Record::PackageSize, next_request_.fetch_add(1)));
    return m ? m->Number(Tag::Number) : 0;
}
bool OrbChannelClient::HasCompanionForkDependent() const {
    return CallOk(Writer(Record::HasCompanionFork, next_request_.fetch_add(1)));
}
// An empty list can also mean that the call failed. A task that can't be decoded is left out and
// the others are kept.
std::vector<DownloadTask> OrbChannelClient::Tasks() const {
    std::vector<DownloadTask> out;
    const std::optional<Message> m = Call(Writer(Record::Tasks, next_request_.fetch_add(1)));
    if (!m) return out;
    for (const channel::Field* t : m->All(Tag::Task)) {
        DownloadTask task;
        if (channel::ReadMirror(t->bytes, task)) out.push_back(std::move(task));
    }
    return out;
}
std::optional<DownloadTask> OrbChannelClient::FindTask(std::int32_t id) const {
    const std::optional<Message> m = Call(Writer(Record::FindTask, next_request_.fetch_add(1)).Number(Tag::TaskId, id));
    // Ok tells whether the task was found, so it is checked before the Task group is read.
    if (!m || !m->FlagOf(Tag::Ok)) return std::nullopt;
    const channel::Field* t = m->Find(Tag::Task);
    DownloadTask task;
    if (!t || !channel::ReadMirror(t->bytes, task)) return std::nullopt;
    return task;
}
// Returns 0 when no answer came, which callers can't tell from a count of 0.
std::int32_t OrbChannelClient::CountDownAttempt(std::int32_t id) {
    const std::optional<Message> m = Call(Request(Record::CountDownAttempt).Number(Tag::TaskId, id));
    return m ? static_cast<std::int32_t>(m->Number(Tag::Number)) : 0;
}
std::int32_t OrbChannelClient::CountInstallAttempt(std::int32_t id) {
    const std::optional<Message> m = Call(Request(Record::CountInstallAttempt).Number(Tag::TaskId, id));
    return m ? static_cast<std::int32_t>(m->Number(Tag::Number)) : 0;
}
void OrbChannelClient::StartCompanion() { CallOk(Request(Record::StartCompanion)); }
bool OrbChannelClient::LaunchProduct() { return CallOk(Request(Record::LaunchProduct)); }
bool OrbChannelClient::OpenFollowUpPages() { return CallOk(Request(Record::OpenFollowUpPages)); }
bool OrbChannelClient::OpenPackagePage() { return CallOk(Request(Record::OpenPackagePage)); }
bool OrbChannelClient::OpenInstallErrorPage() { return CallOk(Request(Record::OpenInstallErrorPage)); }
// Opened from this process without a record, as the channel has none that carries a page address.
// The flag has no effect here.
bool OrbChannelClient::OpenUrl(const std::string& url, bool) { return OpenWebPage(url); }

}  // namespace orb
