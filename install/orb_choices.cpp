/*
 * Checks the choices a user makes for the install and stores the accepted ones in the
 * orchestrator's run configuration or task table. SetInstallPath trims the text, lets
 * NormalisedInstallPath bring it to its stored form and weighs the result against AllowsAdminPath;
 * run_.InstallPath is written after both checks, so a refused path leaves the former value in
 * place.
 */
#include "install/orb_choices.h"

#include "app/lang_table.h"
#include "app/log.h"
#include "app/sys_folders.h"
#include "app/text_util.h"
#include "install/orb_mgr.h"
#include "platform/files.h"

namespace orb {

std::optional<std::string> NormalisedInstallPath(const std::string& path) {
    if (path.empty() || path.size() > kMaxInstallPathBytes || path[0] != '/') return std::nullopt;
    // Compared as unsigned, so the bytes of UTF-8 letters (0x80 and up) are not taken for control
    // characters.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    std::string out = "/";
    std::size_t start = 1;
    // The <= admits start equal to the length, as after a trailing slash; substr then gives an
    // empty part, which is skipped. "/opt//app" becomes "/opt/app/" and "/" stays "/".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") return std::nullopt;
        if (!part.empty()) out += part + "/";
        start = end + 1;
    }
    return out;
}

bool AllowsAdminPath(const ProductConfig& p) {
    const std::string& allow =
        p.Runtime.is_allow_install_admin_path.empty() ? p.IsAllowInstallAdminPath : p.Runtime.is_allow_install_admin_path;
    return allow != "0";
}

void OrbMgr::SetChosenLanguage(const std::string& name) {
    if (!name.empty()) run_.SelectLang = name;
}

bool OrbMgr::SetInstallPath(const std::string& path) {
    const std::optional<std::string> normal = NormalisedInstallPath(Trim(path));
    if (!normal || (!AllowsAdminPath(product_) && IsProtectedPath(*normal))) {
        ORB_LOG_WARN("install path=[%s] refused.", ToAnsi(path).c_str());
        return false;
    }
    run_.InstallPath = *normal;
    return true;
}

bool OrbMgr::SetTaskSaveFolder(std::int32_t task_id, const std::string& folder) {
    return UpdateTask(task_id, [&](DownloadTask& t) { t.SaveFolder = folder; });
}

void OrbMgr::RemoveRunConfig() {
    if (!startup_.ForkMode) platform::RemoveFile(product_.RunConfigPath);
}

}  // namespace orb
