/*
 * Serves the window process from the broker's side. Serve reads one record at a time, and Handle
 * checks its sender, form and content before acting on it. Quick records are dealt with on the
 * Serve thread; the others each run on a worker thread that sends its own answer, so answers may
 * leave in another order than the requests came. Engine notices go out over the same descriptor
 * with request id 0. Records refused by the checks add to errors_, and at the limit Serve stops,
 * detaches itself from the engine and joins its workers.
 */
#include "install/orb_channel_server.h"

#include <memory>

#include "app/lang_table.h"
#include "app/log.h"
#include "app/sys_folders.h"
#include "config/client_sign.h"
#include "download/proxy_choice.h"
#include "install/orb_channel_mirror.h"
#include "install/orb_choices.h"
#include "platform/record_socket.h"
#include "report/support_reporter.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"

namespace orb {

using channel::Message;
using channel::Record;
using channel::Tag;
using channel::Writer;

namespace {
// A query waits no longer than this for room in the channel.
constexpr int kQuerySendLimitMs = 1000;
}  // namespace

OrbChannelServer::OrbChannelServer(OrbMgr& mgr, const LanguageTable& lang, int fd, unsigned window_uid,
                                   std::chrono::milliseconds proxy_wait)
    : mgr_(mgr), lang_(lang), fd_(fd), window_uid_(window_uid) {
    // Handle refuses a record that comes without a sender uid, so this has to precede the first
    // receive.
    platform::ReceiveSenderCredentials(fd_);
    // Shared, because the asker that Serve gives to the engine holds a reference of its own: a
    // thread still inside Ask keeps the object alive after this server is gone. For the same
    // reason the send function captures the descriptor's number and not this.
    proxy_asks_ = std::make_shared<channel::DesktopProxyAsks>(
        [fd](const std::string& url) {
            return platform::SendRecordWithin(fd, Writer(Record::ProxyQuery, 0).Text(Tag::Url, url).bytes(), kQuerySendLimitMs);
        },
        proxy_wait);
}

OrbChannelServer::~OrbChannelServer() {
    // Stop comes first, as a worker still waiting for a proxy answer would hold up the join until
    // its wait ran out.
    proxy_asks_->Stop();
    JoinFinished(true);
}

// Gathered afresh for each record that decodes, so a request is checked against the tasks that
// exist at that moment. The names and codes of the languages are filled in step: the same index in
// both lists means the same language.
channel::BrokerFacts OrbChannelServer::Facts() const {
    channel::BrokerFacts facts;
    for (const DownloadTask& t : mgr_.Tasks()) facts.task_ids.push_back(t.TaskId);
    for (const auto& [name, code] : lang_.Languages()) {
        facts.language_names.push_back(name);
        facts.language_codes.push_back(code);
    }
    return facts;
}

// Called from the Serve thread, the workers and the threads that deliver the engine's notices.
// Nothing here orders their records; an answer is matched to its request by the id it carries.
void OrbChannelServer::Send(const Writer& w) { platform::SendRecord(fd_, w.bytes()); }

OrbChannelServer::Ending OrbChannelServer::Serve() {
    mgr_.SetNotifyHandler(this);
    ns_LUX::SetDesktopProxyAsker([asks = proxy_asks_](const std::string& url) { asks->Ask(url); });
    // The window's Connect waits for this record, so it goes out before any request is read. It
    // carries the first full copy of the three records the window mirrors.
    Send(Writer(Record::Welcome, 0)
             .Group(Tag::Startup, channel::MirrorOf(static_cast<const StartupState&>(mgr_.Startup())))
             .Group(Tag::Product, channel::MirrorOf(static_cast<const ProductConfig&>(mgr_.Product())))
             .Group(Tag::Run, channel::MirrorOf(static_cast<const RunConfig&>(mgr_.Run()))));
    for (;;) {
        std::string bytes;
        std::optional<unsigned> sender;
        const platform::ReceiveStatus status = platform::ReceiveRecord(fd_, channel::kMaxRecordBytes, bytes, &sender);
        if (status == platform::ReceiveStatus::Closed || status == platform::ReceiveStatus::Error) break;
        if (status == platform::ReceiveStatus::TooLarge) {
            ORB_LOG_WARN("channel: record larger than %zu bytes refused.", channel::kMaxRecordBytes);
            // An oversized record gets no answer, but it counts towards the limit like any other
            // fault.
            if (++errors_ >= channel::kMaxChannelErrors) break;
            continue;
        }
        const std::string answer = Handle(bytes, sender);
        // An empty answer means that none is due or that a worker will send it. The answer to the
        // record that reaches the error limit still goes out before the loop ends.
        if (!answer.empty()) platform::SendRecord(fd_, answer);
        if (errors_.load() >= channel::kMaxChannelErrors) {
            ORB_LOG_ERROR("channel: too many faulty records, the window is no longer served.");
            break;
        }
        JoinFinished(false);
    }
    // The order matters: first the engine loses its ways into this object, then pending proxy
    // waits are ended, and only then are the workers joined, since one of them may be in such a
    // wait. When Serve returns, no worker is left using mgr_ or the descriptor.
    mgr_.SetNotifyHandler(nullptr);
    ns_LUX::SetDesktopProxyAsker(nullptr);
    proxy_asks_->Stop();
    JoinFinished(true);
    return {closed_orderly_.load(), close_type_.load(), crash_.facts(), crash_.Dump()};
}

void OrbChannelServer::Stop() { platform::ShutdownRecordSocket(fd_); }

// Joins the workers that have finished or, with all set, every worker, which then waits as long as
// the slowest request takes.
void OrbChannelServer::JoinFinished(bool all) {
    std::vector<Worker> ending;
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || it->done->load()) {
                // The workers are moved out under the lock and joined after it is released, so
                // that a long join does not keep the mutex.
                ending.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Worker& w : ending) w.thread.join();
}

// Returns the bytes of an immediate answer, or an empty string when there is none to send from
// here. The checks run from the cheapest to the most specific, and each refusal adds one to
// errors_.
std::string OrbChannelServer::Handle(const std::string& bytes, std::optional<unsigned> sender) {
    // The sender is checked before the bytes are looked at. A record from another user gets no
    // answer at all, not even a refusal.
    if (!sender || *sender != window_uid_) {
        ORB_LOG_WARN("channel: record from uid [%d], not the window's user, refused.", sender ? static_cast<int>(*sender) : -1);
        ++errors_;
        return {};
    }
    std::string error;
    std::optional<Message> m = channel::DecodeWindowRecord(bytes, &error);
    if (!m) {
        ORB_LOG_WARN("channel: faulty record refused: %s.", error.c_str());
        ++errors_;
        // The request id, when there is one, still gets its refusal: the caller must not wait.
        if (bytes.size() >= 8 && bytes[0] == 'O' && bytes[1] == 'C') {
            std::uint32_t id = 0;
            // The id is stored in bytes 4 to 7, lowest byte first, so the loop runs from the
            // highest down: 2C 01 00 00 gives 1, then 1 * 256 + 44 = 300. An id of 0 marks a
            // record whose sender waits for nothing.
            for (int i = 3; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(bytes[4 + i]);
            if (id != 0) return Writer(Record::Answer, id).Flag(Tag::Ok, false).bytes();
        }
        return {};
    }
    const std::string refusal = channel::CheckWindowRequest(*m, Facts());
    if (!refusal.empty()) {
        ORB_LOG_WARN("channel: record %d refused: %s.", static_cast<int>(m->type), refusal.c_str());
        ++errors_;
        return m->request ? Writer(Record::Answer, m->request).Flag(Tag::Ok, false).bytes() : std::string();
    }
    switch (m->type) {
    case Record::Log:
        // The window's text is an argument to "%s" and never the format itself, so a percent sign
        // in it is printed as it is.
        Log(static_cast<int>(m->Number(Tag::Level)), "%s", channel::EscapeForLog(m->Text(Tag::Text)).c_str());
        return {};
    case Record::TrackEvent: {
        AnalyticsProperties props;
        for (const channel::Field* p : m->All(Tag::Property)) {
            const std::optional<std::vector<channel::Field>> g = channel::DecodeGroup(p->bytes, nullptr);
            // A property must be a pair of name and value. One that is not is passed over, and the
            // event is still queued with the others.
            if (!g || g->size() != 2) continue;
            if ((*g)[1].tag == Tag::Number) props.emplace_back((*g)[0].bytes, static_cast<std::int32_t>((*g)[1].number));
            else props.emplace_back((*g)[0].bytes, (*g)[1].bytes);
        }
        EventReporter::Instance().Queue(m->Text(Tag::Event), std::move(props));
        // Events may come with or without a request id; only a sender that gave one is answered.
        return m->request ? Writer(Record::Answer, m->request).Flag(Tag::Ok, true).bytes() : std::string();
    }
    case Record::WindowCreated:
        if (window_created_) window_created_(static_cast<unsigned>(m->Number(Tag::Number)));
        return Writer(Record::Answer, m->request).Flag(Tag::Ok, true).bytes();
    case Record::Crashed:
    case Record::CrashDump: {
        // Crash records are never answered: CrashRecords writes them with id 0. crash_ is filled
        // on the Serve thread alone, which also reads it once the loop has ended.
        const std::string refused = crash_.Take(*m);
        if (!refused.empty()) {
            ORB_LOG_WARN("channel: record %d refused: %s.", static_cast<int>(m->type), refused.c_str());
            ++errors_;
        }
        return {};
    }
    case Record::DesktopProxy: {
        // Taken on this thread and not by a worker: a worker may be the very one waiting for this
        // answer, so it must not depend on a free place among them.
        const std::string refused = proxy_asks_->Take(*m);
        if (!refused.empty()) {
            ORB_LOG_WARN("channel: record %d refused: %s.", static_cast<int>(m->type), refused.c_str());
            ++errors_;
        }
        return {};
    }
    case Record::Close:
        // Close only notes how the window ended. The loop goes on until the channel itself closes,
        // so this answer and any records still on their way are handled.
        closed_orderly_.store(true);
        close_type_.store(static_cast<int>(m->Number(Tag::CloseType)));
        return Writer(Record::Answer, m->request).Flag(Tag::Ok, true).bytes();
    default:
        break;
    }
    // The lock covers both the count and the insertion. A finished worker keeps its place until
    // JoinFinished has joined it, which Serve does after each record it handles.
    std::lock_guard<std::mutex> lock(workers_mutex_);
    if (static_cast<int>(workers_.size()) >= kMaxInFlight) {
        ORB_LOG_WARN("channel: more than %d requests at once, refused.", kMaxInFlight);
        ++errors_;
        return Writer(Record::Answer, m->request).Flag(Tag::Ok, false).bytes();
    }
    // The flag lives on the heap because a Worker is moved within the vector and out of it while
    // its thread runs; the thread's own reference stays good throughout.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, msg = std::move(*m), done] {
                            Writer answer(Record::Answer, msg.request);
                            Run(msg, answer);
                            // The run configuration is copied after Run, so every worker's answer
                            // brings the window the state its request left behind.
                            answer.Group(Tag::Run, channel::MirrorOf(static_cast<const RunConfig&>(mgr_.Run())));
                            Send(answer);
                            // Set as the last step, after the answer is out, so that joining a
                            // worker marked done takes hardly any time.
                            done->store(true);
                        }),
                        done});
    return {};
}

// Carries out one checked request on a worker thread and adds its results to the answer. Several
// may run at once, so mgr_ is called from more than one thread. Each case adds an Ok flag, and the
// caller appends the run mirror behind whatever was added here.
void OrbChannelServer::Run(const Message& m, Writer& a) {
    // Lambdas, so that the kind or task id is read only in the cases that use it.
    const auto kind = [&] { return static_cast<TaskKind>(m.Number(Tag::Kind)); };
    const auto task = [&] { return static_cast<std::int32_t>(m.Number(Tag::TaskId)); };
    switch (m.type) {
    case Record::SetLanguage: mgr_.SetChosenLanguage(m.Text(Tag::Name)); a.Flag(Tag::Ok, true); break;
    case Record::SetInstallPath: a.Flag(Tag::Ok, mgr_.SetInstallPath(m.Text(Tag::Path))); break;
    case Record::SetJoinExp: mgr_.SetJoinExp(); a.Flag(Tag::Ok, true); break;
    case Record::SetTaskSaveFolder: {
        // Only the folder the broker itself would choose for this task now.
        const std::optional<DownloadTask> t = mgr_.FindTask(task());
        // A task that is missing or has no size yet is measured by the whole package instead: a
        // Size of 0 gives PackageSize(), a Size of 5000 gives 5000.
        const std::int64_t required = t && t->Size > 0 ? t->Size : mgr_.PackageSize();
        const std::string folder = m.Text(Tag::Folder);
        // The folder is set only when it equals the broker's own choice; the short-circuit keeps
        // SetTaskSaveFolder from running otherwise.
        const bool ok = !folder.empty() && folder == mgr_.AutoSelectFolder(required) && mgr_.SetTaskSaveFolder(task(), folder);
        if (!ok) ORB_LOG_WARN("channel: save folder [%s] refused.", channel::EscapeForLog(folder).c_str());
        a.Flag(Tag::Ok, ok);
        break;
    }
    case Record::RemoveRunConfig: mgr_.RemoveRunConfig(); a.Flag(Tag::Ok, true); break;
    case Record::EnsureFolder: {
        const std::optional<std::string> path = NormalisedInstallPath(m.Text(Tag::Path));
        // A path that does not normalise is refused, and a protected one needs the product's
        // permission. EnsureFolder stands last so that it is not called for a refused path.
        a.Flag(Tag::Ok, path && (AllowsAdminPath(mgr_.Product()) || !IsProtectedPath(*path)) && EnsureFolder(*path));
        break;
    }
    case Record::FolderWritable: {
        const std::optional<std::string> path = NormalisedInstallPath(m.Text(Tag::Path));
        a.Flag(Tag::Ok, path && IsFolderWritable(*path));
        break;
    }
    case Record::PrepareDown:
        mgr_.PrepareDown();
        // The product record goes back with this answer, copied after the call, so that the
        // window's mirror has whatever PrepareDown changed in it.
        a.Flag(Tag::Ok, true).Group(Tag::Product, channel::MirrorOf(static_cast<const ProductConfig&>(mgr_.Product())));
        break;
    case Record::InitTelemetry:
        // The project and tid are the broker's own constants; values sent by the window are not
        // read.
        a.Flag(Tag::Ok, mgr_.InitTelemetry(std::string(channel::kTelemetryProject), std::string(channel::kTelemetryTid)));
        break;
    case Record::IsNotSupportX86: a.Flag(Tag::Ok, mgr_.IsNotSupportX86()); break;
    case Record::BuildInstallPara: mgr_.BuildInstallPara(m.Text(Tag::Code)); a.Flag(Tag::Ok, true); break;
    case Record::StartDownTask: mgr_.StartDownTask(kind()); a.Flag(Tag::Ok, true); break;
    case Record::WriteRunConfig: a.Flag(Tag::Ok, mgr_.WriteRunConfig()); break;
    case Record::InstallTask: a.Flag(Tag::Ok, mgr_.InstallTask(kind())); break;
    case Record::RetryDownTask: mgr_.RetryDownTask(task()); a.Flag(Tag::Ok, true); break;
    case Record::StopDownTasks: mgr_.StopDownTasks(); a.Flag(Tag::Ok, true); break;
    case Record::CollectTaskReport: a.Flag(Tag::Ok, mgr_.CollectTaskReport()); break;
    case Record::GetDisplayName: a.Flag(Tag::Ok, true).Text(Tag::Text, mgr_.GetDisplayName()); break;
    case Record::IsProcessRunning: a.Flag(Tag::Ok, mgr_.IsProcessRunning(m.Text(Tag::Path))); break;
    case Record::CheckInstallSpace:
        a.Flag(Tag::Ok, mgr_.CheckInstallSpace(*NormalisedInstallPath(m.Text(Tag::Path)), m.FlagOf(Tag::Flag)));
        break;
    case Record::AutoSelectFolder: a.Flag(Tag::Ok, true).Text(Tag::Text, mgr_.AutoSelectFolder(m.Number(Tag::Number))); break;
    case Record::PackageSize: a.Flag(Tag::Ok, true).Number(Tag::Number, mgr_.PackageSize()); break;
    case Record::HasCompanionFork: a.Flag(Tag::Ok, mgr_.HasCompanionForkDependent()); break;
    case Record::Tasks:
        // One group per task follows the flag, so an empty task table is still a success, with no
        // groups.
        a.Flag(Tag::Ok, true);
        for (const DownloadTask& t : mgr_.Tasks()) a.Group(Tag::Task, channel::MirrorOf(t));
        break;
    case Record::FindTask:
        // An unknown id is answered with Ok false and no group, which the window can tell from a
        // task with empty fields.
        if (const std::optional<DownloadTask> t = mgr_.FindTask(task())) a.Flag(Tag::Ok, true).Group(Tag::Task, channel::MirrorOf(*t));
        else a.Flag(Tag::Ok, false);
        break;
    case Record::CountDownAttempt: a.Flag(Tag::Ok, true).Number(Tag::Number, mgr_.CountDownAttempt(task())); break;
    case Record::CountInstallAttempt: a.Flag(Tag::Ok, true).Number(Tag::Number, mgr_.CountInstallAttempt(task())); break;
    case Record::StartCompanion: mgr_.StartCompanion(); a.Flag(Tag::Ok, true); break;
    case Record::LaunchProduct: a.Flag(Tag::Ok, mgr_.LaunchProduct()); break;
    case Record::OpenFollowUpPages: a.Flag(Tag::Ok, mgr_.OpenFollowUpPages()); break;
    case Record::OpenPackagePage: a.Flag(Tag::Ok, mgr_.OpenPackagePage()); break;
    case Record::OpenInstallErrorPage: a.Flag(Tag::Ok, mgr_.OpenInstallErrorPage()); break;
    case Record::TrackSync: ApplyTrackSync(m); a.Flag(Tag::Ok, true); break;
    case Record::SendTrackReport: TrackReport::Instance().SendTrackReport(); a.Flag(Tag::Ok, true); break;
    case Record::SendTicket: a.Flag(Tag::Ok, SendTicket(m.Text(Tag::Contact), m.Text(Tag::Description))); break;
    default: a.Flag(Tag::Ok, false); break;
    }
}

// Merges the window's part of the track report into the broker's. Each part is optional. Fields
// are set by name, while remarks and event records are added to those already there, so the window
// must send each of these only once.
void OrbChannelServer::ApplyTrackSync(const Message& m) {
    TrackReport& track = TrackReport::Instance();
    for (const channel::Field* f : m.All(Tag::Field)) {
        const std::optional<std::vector<channel::Field>> g = channel::DecodeGroup(f->bytes, nullptr);
        if (g && g->size() == 2) track.SetTrackField((*g)[0].bytes, (*g)[1].bytes);
    }
    for (const channel::Field* r : m.All(Tag::Remark)) track.AddTrackRemark("retry", r->bytes, false);
    for (const channel::Field* e : m.All(Tag::CopyData)) track.AddEventRecord(e->bytes);
    // The marks are only ever set here: a sync without the flag leaves an earlier mark standing.
    if (m.FlagOf(Tag::Agreed)) track.SetAgreedMark();
    if (m.FlagOf(Tag::Forked)) track.SetForkedMark();
    // The size is applied only when both sides are present, so a half-filled record cannot store a
    // width without its height.
    if (m.Find(Tag::ScreenWidth) && m.Find(Tag::ScreenHeight))
        track.SetScreenSize(static_cast<std::int32_t>(m.Number(Tag::ScreenWidth)),
                            static_cast<std::int32_t>(m.Number(Tag::ScreenHeight)));
    for (const channel::Field* d : m.All(Tag::DependentCode)) {
        const std::optional<std::vector<channel::Field>> g = channel::DecodeGroup(d->bytes, nullptr);
        if (g && g->size() == 2)
            track.SetDependentInstallCode(static_cast<std::int32_t>((*g)[0].number), static_cast<std::int32_t>((*g)[1].number));
    }
}

// The failure page's ticket: what the window typed, the codes and the installer's log from the
// broker's own report (the window names no file).
bool OrbChannelServer::SendTicket(const std::string& contact, const std::string& remark) {
    // Brings the report up to date before its codes are read below. The result is not looked at,
    // so the ticket goes out even when this returns false.
    mgr_.CollectTaskReport();
    TrackReport& track = TrackReport::Instance();
    std::string version = track.GetTrackField("prodcutver");
    // Second choice of version, used only when the first field is empty.
    if (version.empty()) version = track.GetTrackField("xmlprodcutver");
    const std::string downcode = track.GetTrackField("downcode");
    const std::string installcode = track.GetTrackField("installcode");
    // The installer's log is attached only after a failed installation: an install code of "5"
    // attaches it, while "0" or an empty code leaves the attachment path empty.
    const std::string attachment = !installcode.empty() && installcode != "0" ? track.GetInstallerLogPath() : std::string();
    CSupportReporter reporter(GetClientSign(kReporterBrand));
    reporter.SetTicketProductId(track.GetTrackField("product_id"));
    reporter.SetTicketProductVersion(version);
    reporter.SetTicket("ORB Install Failed",
                       "download error_code=[ " + downcode + " ];" + "install  error_code=[ " + installcode +
                           " ].\r\n\r\n" + remark + "\r\n\r\n",
                       contact);
    return reporter.SendFile(attachment);
}

// The notices below are called by the engine and use request id 0, as no caller in the window
// waits for them. The task is copied into the record, so the window sees it as it was at this
// moment.
void OrbChannelServer::OnFinished(const DownloadTask& task, std::int32_t result) {
    Send(Writer(Record::Finished, 0).Group(Tag::Task, channel::MirrorOf(task)).Number(Tag::Number, result));
}

void OrbChannelServer::OnProgress(std::int64_t total, std::int64_t downloaded, std::int32_t task_count,
                                  std::int32_t active_count) {
    // All four numbers carry the same tag and are told apart by position alone: 1000 bytes in
    // total, 250 loaded, 2 tasks and 1 active go as 1000, 250, 2, 1. A change of order here has to
    // be made in the reader too.
    Send(Writer(Record::Progress, 0)
             .Number(Tag::Number, total)
             .Number(Tag::Number, downloaded)
             .Number(Tag::Number, task_count)
             .Number(Tag::Number, active_count));
}

void OrbChannelServer::OnInstall(const DownloadTask& task, std::int32_t code) {
    Send(Writer(Record::Installed, 0).Group(Tag::Task, channel::MirrorOf(task)).Number(Tag::Number, code));
}

}  // namespace orb
