/*
 * Turns the task table into track fields and gets a tracking id from the web service by plain text
 * search. CollectTaskReport makes one pass over the tasks, writing the per-task fields on the way
 * and gathering the earliest starts, latest ends and downloaded amounts, from which the durations
 * and the speed follow after the loop. FetchTrackId makes the request and leaves the reading of
 * the answer to TrackIdFromAnswer, which touches no network.
 */
#include "install/task_report.h"

#include <algorithm>

#include "app/log.h"
#include "app/settings.h"
#include "app/text_util.h"
#include "download/curl_request.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

// Both markers are matched character for character: an answer with a space after the colon does
// not match and gives an empty id.
constexpr const char* kCodeMarker = "\"code\":0";
constexpr const char* kDataMarker = "\"data\":\"";

// Whole seconds from start to end when both are set and the end is later; 0 otherwise.
std::int64_t Span(std::int64_t start, std::int64_t end) { return start > 0 && end > start ? end - start : 0; }

void CopyMainTask(const DownloadTask& t, TrackReport& track) {
    track.SetTrackField("packagesize", t.Size);
    track.SetTrackField("downstart", t.DownStart);
    track.SetTrackField("downend", t.DownEnd);
    track.SetTrackField("installstart", t.InstallStart);
    track.SetTrackField("installend", t.InstallEnd);
    track.SetTrackField("downstatus", static_cast<std::int32_t>(t.DownStatus));
    track.SetTrackField("downcode", t.DownCode);
    track.SetTrackField("installstatus", static_cast<std::int32_t>(t.InstallStatus));
    track.SetTrackField("installcode", t.InstallCode);
    track.SetTrackField("prodcutver", t.PackageVersion);
    track.SetTrackField("xmlprodcutver", t.ServerVersion);
}

}  // namespace

bool CollectTaskReport(const std::vector<DownloadTask>& tasks, bool fork_mode, std::int64_t now, TrackReport& track) {
    std::int64_t first_down = 0, first_install = 0, last_down = 0, last_install = 0, downloaded = 0;
    // Zero stands for "not set" in both helpers: it never replaces a time, and a current 0 takes
    // the first positive value. Starts of 0, 500 and 300 give 300.
    auto earliest = [](std::int64_t& current, std::int64_t value) {
        if (value > 0 && (current == 0 || value < current)) current = value;
    };
    auto latest = [](std::int64_t& current, std::int64_t value) {
        if (value > 0 && value > current) current = value;
    };
    for (const DownloadTask& t : tasks) {
        if (t.Kind == KindProduct || (fork_mode && t.Kind == KindDependent)) CopyMainTask(t, track);
        if (t.Kind == KindDotNet && t.TaskId == DotNetTaskId) {
            track.SetTrackField("dotnetdownstate", static_cast<std::int32_t>(t.DownStatus));
            track.SetTrackField("dotnetinstallstate", static_cast<std::int32_t>(t.InstallStatus));
            track.SetTrackField("dotnetdowncode", t.DownCode);
            track.SetTrackField("dotnetinstallcode", t.InstallCode);
        }
        if (!fork_mode && t.Kind == KindDependent) {
            track.SetDependentTimes(t.TaskId, static_cast<std::int32_t>(t.DownStart), static_cast<std::int32_t>(t.DownEnd),
                                    static_cast<std::int32_t>(t.InstallStart),
                                    static_cast<std::int32_t>(t.InstallEnd));
        }
        // Done for every task whatever its kind, so the .NET task counts in the times and the
        // speed too.
        earliest(first_down, t.DownStart);
        earliest(first_install, t.InstallStart);
        latest(last_down, t.DownEnd);
        latest(last_install, t.InstallEnd);
        downloaded += t.Downloaded;
    }
    // now stands in only while no task at all has an end; one recorded end is enough to be used
    // instead.
    if (first_down > 0 && last_down == 0) last_down = now;
    if (first_install > 0 && last_install == 0) last_install = now;
    // Elapsed time, not a sum over tasks: downloads from 100 to 160 and from 130 to 200 give 100
    // seconds, and 5000 downloaded in them a speed of 50. A span of 0 gives speed 0 instead of a
    // division by zero.
    const std::int64_t down_time = Span(first_down, last_down);
    const std::int64_t install_time = Span(first_install, last_install);
    const std::int64_t speed = down_time > 0 ? downloaded / down_time : 0;
    track.SetTrackField("downtime", static_cast<std::int32_t>(down_time));
    track.SetTrackField("installtime", static_cast<std::int32_t>(install_time));
    track.SetTrackField("downspeed", static_cast<std::int32_t>(speed));
    return !tasks.empty();
}

std::string TrackIdFromAnswer(const std::string& answer) {
    if (answer.find(kCodeMarker) == std::string::npos) return std::string();
    const std::size_t at = answer.find(kDataMarker);
    if (at == std::string::npos) return std::string();
    // In {"code":0,"data":"ab12"} the data marker is found at 10 and is 8 long, so begin is 18,
    // end is 22 and the id is "ab12".
    const std::size_t begin = at + std::char_traits<char>::length(kDataMarker);
    const std::size_t end = answer.find('"', begin);
    if (end == std::string::npos) return std::string();
    return answer.substr(begin, end - begin);
}

std::string FetchTrackId(const std::string& product_id) {
    const std::string url = Settings::Get("product_web_url") + "/api/v1/prodweb/trk" + "?pid=" + product_id + "&os=Windows";
    ORB_LOG_INFO("get tid: %s", ToAnsi(url).c_str());
    int code = 0;
    const std::string answer = ns_LUX::CurlRequest(ns_LUX::RequestMethod::Get, url, {}, true, false, std::string(), code);
    ORB_LOG_INFO("response tid: %s", LogText(answer).c_str());
    return FromAnsiUserLocale(TrackIdFromAnswer(answer));
}

}  // namespace orb
