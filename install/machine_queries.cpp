/*
 * Fills MachineQueries with answers from the running system: thin wrappers over the system
 * helpers, plus a folder maker that accepts nothing but this user's own real directory.
 */
#include "install/machine_queries.h"

#include <cerrno>

#include "app/installed_products.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "download/curl_request.h"
#include "platform/files.h"

namespace orb {
namespace {

bool MakeOwnFolder(const std::string& folder) {
    if (!EnsureFolder(folder)) return false;
    // Looking up a path that ends in a slash follows a link, so "/a/b/" is cut to "/a/b" before
    // the link test; the size check keeps the root as "/".
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const platform::LinkFacts facts = platform::GetLinkFacts(path);
    // Packages saved here are run later: a folder someone else made (or a link) is not used.
    if (!facts.exists || !facts.is_dir || facts.is_symlink || facts.owner_uid != platform::EffectiveUserId()) {
        errno = EACCES;
        return false;
    }
    return true;
}

}  // namespace

MachineQueries MachineQueries::System() {
    MachineQueries q;
    q.is_64bit = [] { return IsWow64(); };
    q.free_bytes = [](const std::string& folder) { return GetDiskFreeBytes(folder); };
    q.fixed_drives = [] { return GetFixedDrives(); };
    q.make_folder = MakeOwnFolder;
    q.package_size = [](const std::string& url) { return ns_LUX::QueryContentLength(url, std::string()); };
    q.companion_installed = [] { return IsCompanionInstalled(); };
    return q;
}

}  // namespace orb
