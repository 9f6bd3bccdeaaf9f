/*
 * Starts a browser as the desktop user for the web addresses of the installer. The page methods of
 * OrbMgr end in OpenUrl, which hands the address to OpenWebPageCode; that function checks and
 * trims it, picks a browser and answers a start code, where values above 32 count as success.
 * After an install the jump pages come first and the thank-you page last, all with the same query
 * string. Only the thank-you page records its open time and code in the track report.
 */
#include "install/pages.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "app/log.h"
#include "app/text_util.h"
#include "config/client_sign.h"
#include "install/launch.h"
#include "install/orb_mgr.h"
#include "platform/process.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

constexpr std::chrono::milliseconds kThanksPause{280};

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

bool IsValidPageUrl(const std::string& url) {
    const std::string t = Trim(url);
    if (t.rfind("http://", 0) == 0) return t.size() > 7;
    if (t.rfind("https://", 0) == 0) return t.size() > 8;
    return false;
}

std::string AppendQuery(const std::string& url, const std::string& query) {
    return url + (url.find('?') != std::string::npos ? "&" : "?") + query;
}

std::string FollowUpQuery(const std::string& client_sign, const std::string& product_id, std::int64_t install_time,
                          const std::string& product_version) {
    return "client_sign=" + client_sign + "&m_nProductID=" + product_id + "&installtime=" + ToDecimal(install_time) +
           "&product_version=" + product_version;
}

std::vector<std::string> JumpPages(const std::string& server_list, const std::string& embedded_list) {
    // The lists are not merged: a server list with a single page replaces the whole embedded list.
    return SplitTrim(server_list.empty() ? embedded_list : server_list, ';');
}

std::string FindPreferredBrowser() {
    for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "firefox", "opera"}) {
        std::string path = platform::FindOnPath(name);
        if (!path.empty()) return path;
    }
    return std::string();
}

int OpenWebPageCode(const std::string& url) {
    // Only web addresses are handed on: any other text could name a program or file to open.
    int code = 31;
    if (!IsValidPageUrl(url)) {
        ORB_LOG_WARN("url=[%s] is not a web address, not opened.", LogText(url).c_str());
    } else {
        const std::string target = Trim(url);
        const std::string browser = FindPreferredBrowser();
        if (!browser.empty()) {
            code = platform::StartDetachedAsInteractiveUser({browser, target});
            ORB_LOG_INFO("priority browser open url=[%s], ret=[%d].", LogText(target).c_str(), code);
        } else {
            code = platform::StartDetachedAsInteractiveUser({"xdg-open", target});
            ORB_LOG_INFO("browser open url=[%s], ret=[%d].", LogText(target).c_str(), code);
        }
    }
    return code;
}

bool OrbMgr::OpenUrl(const std::string& url, bool thank_you) {
    const int code = OpenWebPageCode(url);
    if (thank_you) {
        // Recorded after the attempt and whatever its outcome, so a refused address leaves the
        // code 31 in the report.
        TrackReport& track = TrackReport::Instance();
        track.SetTrackField("installpageopentime", Now());
        track.SetTrackField("installpageopencode", static_cast<std::int32_t>(code));
    }
    return code > 32;
}

bool OrbMgr::OpenFollowUpPages() {
    // Built once before the loop, so that the jump pages and the thank-you page carry the same
    // installtime.
    const std::string query =
        FollowUpQuery(GetClientSign(product_.ProductBrand), product_.ProductID, Now(), GetProductVersion());
    bool jumped = false;
    for (const std::string& page : JumpPages(product_.Runtime.Url_Jump, product_.Url_Jump)) {
        if (!IsValidPageUrl(page)) {
            ORB_LOG_WARN("jump url=[%s] is invalid.", LogText(page).c_str());
            continue;
        }
        // Set before the start is tried and not reset when it fails; a list with only invalid
        // entries leaves it false and saves the pause.
        jumped = true;
        OpenUrl(AppendQuery(page, query), false);
    }
    const std::string& thanks = product_.EffectiveInstallUrl;
    // The answer concerns the thank-you page alone: without its address it is false even when jump
    // pages were opened.
    if (thanks.empty()) return false;
    if (!IsValidPageUrl(thanks)) {
        ORB_LOG_WARN("thanks url=[%s] is invalid.", LogText(thanks).c_str());
        return false;
    }
    // Give the browser a moment with the last jump page before the thank-you page arrives.
    if (jumped) std::this_thread::sleep_for(kThanksPause);
    EventReporter::Instance().TrackEvent("downloader_web", "page", "thank_you_page");
    return OpenUrl(AppendQuery(thanks, query), true);
}

bool OrbMgr::OpenPackagePage() {
    const std::optional<DownloadTask> t = FindStartupTask(Tasks(), product_.StartupProduct);
    if (!t) return true;
    TrackReport::Instance().SetTrackField("browserdown", "1");
    EventReporter::Instance().TrackEvent("downloader_web", "page", "package_page");
    // The replacement works on a copy of the table entry, so the task keeps its own download
    // address.
    return OpenUrl(ReplaceAll(t->Url, "retry", "cbs_down"), false);
}

bool OrbMgr::OpenInstallErrorPage() {
    const std::string url = product_.Runtime.install_error_url.empty() ? product_.InstallErrorUrl
                                                                       : product_.Runtime.install_error_url;
    if (url.empty()) return false;
    return OpenUrl(url, false);
}

}  // namespace orb
