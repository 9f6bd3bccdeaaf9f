// SendTrackReport: the store turned into one document (one per dependent product in a fork
// instance), posted to the vendor's platform and saved in the temporary folder.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "app/text_util.h"
#include "download/http_request.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "platform/sysinfo.h"
#include "telemetry/track_document.h"
#include "telemetry/telemetry_policy.h"
#include "telemetry/track_report.h"

namespace orb {

namespace {

// The client sign is read from a store other programs write, so it is encoded (no line break may
// end the request line, no "&" start a parameter). CHttpRequest decodes its address once before
// sending, so each escape's "%" is itself written as "%25" and the server receives "%XX".
constexpr const char* kEscapeBeforeDecoding = "%25";

using Lock = std::lock_guard<std::recursive_mutex>;

// A field as the signed 32-bit number it was stored from: fields hold the unsigned text of the
// 32 bits, so the low 32 bits of the decimal value give the number back (-1 from 4294967295).
std::int32_t ReadSigned32(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
}

// The product as it goes into the file name: a path separator never leaves the temporary folder.
std::string FileNamePart(std::string text) {
    for (char& c : text)
        if (c == '/' || c == '\0') c = '_';
    return text;
}

std::string ExeFileName() {
    const std::string path = GetExePath();
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The background send: one at a time. Never destroyed, since the thread may still run while the
// process ends (its owner waits for it, for a bounded time, before that).
std::mutex& BackgroundMutex() {
    static auto* const m = new std::mutex;
    return *m;
}
std::unique_ptr<platform::Thread>& BackgroundSend() {
    static auto* const t = new std::unique_ptr<platform::Thread>;
    return *t;
}

}  // namespace

void TrackReport::SendTrackReportInBackground() {
    std::lock_guard<std::mutex> lock(BackgroundMutex());
    std::unique_ptr<platform::Thread>& thread = BackgroundSend();
    if (thread) thread->Join();  // the previous report first
    thread = std::make_unique<platform::Thread>();
    if (!thread->Start([this] { SendTrackReport(); }, 0)) {
        thread.reset();
        SendTrackReport();
    }
}

bool TrackReport::WaitForBackgroundSend(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(BackgroundMutex());
    std::unique_ptr<platform::Thread>& thread = BackgroundSend();
    if (!thread) return true;
    if (!thread->Join(limit)) return false;
    thread.reset();
    return true;
}

void TrackReport::PostAndSave(const std::string& product, const std::string& text) {
    if (text.empty()) return;
    const std::string url =
        GetTrackServerHost() + "rest/v2/downloader/track?client_sign=" + EncodeQueryValue(GetTrackField("client_sign"), kEscapeBeforeDecoding);
    ns_LUX::CHttpRequest request;
    request.Post(url, "application/json", text);  // the platform's answer is not used

    const std::string folder = GetTempFolder();
    if (folder.empty()) return;
    const std::string path = folder + "ORB_" + FileNamePart(product) + "_T" + GetTimeStamp() + ".json";
    const int fd = platform::CreateExclusive(path, 0600);  // an existing file is left untouched
    if (fd < 0) return;
    const bool written = platform::WriteAll(fd, text);
    if (!platform::CloseFile(fd) || !written) platform::RemoveFile(path);
}

void TrackReport::SendTrackReport() {
    if (!AgreedMark() || GetTrackField("client_sign").empty()) return;
    if (!TrackReportAllowed() || (GetCrashRecord().crashed && !CrashReportAllowed())) return;

    // Values shared by every report of this call.
    TrackDocumentInput base;
    base.orbversion = GetOwnVersion();
    base.name_digits = DecimalDigits(ExeFileName());
    {
        Lock lock(count_lock_);
        base.cdn_ip_list = JoinKeys(cdn_ips_);
        base.cdn_url_list = JoinKeys(cdn_urls_);
    }
    base.end_time = static_cast<std::int64_t>(std::time(nullptr));
    base.start_time = start_time_;
    base.winver = GetOsVersion();
    base.winbits = IsWow64() ? "64" : "32";
    base.iever = GetIeVersion();
    base.timezone_bias_minutes = platform::TimeZoneBiasMinutes();
    base.system_locale_id = platform::SystemLocaleId();

    std::map<std::int32_t, DependentRecord> dependents;
    {
        Lock lock(record_lock_);
        dependents = dependents_;
        base.remarks = remarks_;
        base.events = events_;
    }

    Lock lock(field_lock_);
    base.crash = crash_;
    base.track_id = track_id_;
    base.screen_width = screen_width_;
    base.screen_height = screen_height_;

    if (!ForkedMark()) {
        TrackDocumentInput in = base;
        in.product = TouchField("product_id");
        in.down_status = ReadSigned32(TouchField("downstatus"));
        in.down_code = ReadSigned32(TouchField("downcode"));
        in.install_status = ReadSigned32(TouchField("installstatus"));
        in.install_code = ReadSigned32(TouchField("installcode"));
        in.dependents = dependents;
        in.fields = fields_;
        in.close_time = static_cast<std::int64_t>(std::time(nullptr));
        PostAndSave(in.product, ToAnsi(BuildTrackDocument(in)));
        return;
    }

    for (const auto& [id, record] : dependents) {
        SetTrackField("product_id", id);
        SetTrackField("startupproduct", id);
        SetTrackField("serverxmlmd5", record.digests);
        TrackDocumentInput in = base;
        in.product = std::to_string(id);
        in.name_digits = in.product;
        in.down_status = record.download_code == 0 ? 3 : 2;
        in.down_code = record.download_code;
        in.install_status = record.install_code == 0 ? 3 : 2;
        in.install_code = record.install_code;
        in.fields = fields_;
        in.close_time = static_cast<std::int64_t>(std::time(nullptr));
        PostAndSave(in.product, ToAnsi(BuildTrackDocument(in)));
    }
}

}  // namespace orb
