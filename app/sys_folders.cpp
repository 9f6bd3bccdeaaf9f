/*
 * Answers questions about paths by string work on "/", and goes to the disk through the platform
 * calls and symlink_status. Results differ in their ending: GetParentFolder cuts the slash off,
 * WithSlash puts it back, and code that joins a name by plain concatenation relies on the latter.
 * EnsureFolder climbs with GetParentFolder and creates folders on the way back down, while
 * ListFiles hands over to a recursive helper that fills one shared vector. Failures come back as
 * false or an empty result, and no state is kept between calls.
 */
#include "app/sys_folders.h"


#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"

namespace orb {

namespace {

// symlink_status looks at the entry itself, not at what it points to. An error gives a type other
// than symlink, so an unreadable or missing path counts as no link.
bool IsLink(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::symlink;
}

bool IsRegularNotLink(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

// Creates the probe file; true when it could be created (it is closed and removed again).
bool TryProbe(const std::string& probe) {
    const int fd = platform::CreateExclusive(probe, 0600);
    if (fd < 0) return false;
    platform::CloseFile(fd);
    platform::RemoveFile(probe);
    return true;
}

// The folder must end with "/", since names are appended directly; the recursive call keeps this
// up. A sub-folder's own entry comes before its contents.
void ListInto(const std::string& folder, bool recurse, bool include_folders, std::vector<std::string>& out) {
    for (const platform::DirEntry& e : platform::ListFolder(folder)) {
        if (e.name == "." || e.name == "..") continue;
        const std::string full = folder + e.name;
        if (e.is_dir) {
            if (include_folders) out.push_back(full + "/");
            // A link back to a parent folder would otherwise make this recursion go round in
            // circles.
            if (recurse && !IsLink(full)) ListInto(full + "/", recurse, include_folders, out);
        } else {
            out.push_back(full);
        }
    }
}

}  // namespace

std::string WithSlash(const std::string& folder) {
    if (!folder.empty() && folder.back() == '/') return folder;
    return folder + "/";
}

std::string GetExePath() { return platform::ExePath(); }

std::string GetExeFolder() { return GetParentFolder(GetExePath()); }

std::string GetTempFolder() { return platform::PrivateTempFolder(); }

std::pair<std::string, std::string> GetProgramFilesFolders() {
    std::string folder = platform::ProgramFilesFolder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The slashes were stripped first so that "/opt//" ends up as "/opt/"; a bare "/" stays as it
    // is.
    folder = WithSlash(folder);
    return {folder, folder};
}

std::string GetParentFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

bool PathExists(const std::string& path) { return !path.empty() && platform::PathExists(path); }

bool EnsureFolder(const std::string& path) {
    if (path.empty()) return false;
    if (PathExists(path)) return true;
    const std::string parent = GetParentFolder(path);
    // The result is ignored because the PathExists at the end decides. The recursion ends since
    // each parent is shorter: for "/a/b/c" with only "/a" present, it makes "/a/b" first, then
    // "/a/b/c".
    if (!parent.empty()) EnsureFolder(parent);
    // The parent exists now (or the path has none), so this makes the one missing folder.
    platform::MakeFolders(path);
    return PathExists(path);
}

bool IsFolderWritable(const std::string& folder) {
    if (folder.empty()) return false;
    const std::string probe = WithSlash(folder) + "orb.tmp";
    if (TryProbe(probe)) return true;
    // A probe file left by an earlier run: remove it (only a plain file, never a link someone
    // placed there) and try once more.
    if (!IsRegularNotLink(probe)) return false;
    platform::RemoveFile(probe);
    return TryProbe(probe);
}

std::string GetFileStem(const std::string& path, bool with_extension) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!with_extension) {
        // Searched in the bare name, so dots in folder names don't matter; "setup.tar.gz" becomes
        // "setup.tar".
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.erase(dot);
    }
    return name;
}

std::vector<std::string> ListFiles(const std::string& folder, bool recurse, bool include_folders) {
    std::vector<std::string> out;
    // Must come before WithSlash, which would turn an empty folder into "/" and list the root.
    if (folder.empty()) return out;
    ListInto(WithSlash(folder), recurse, include_folders, out);
    return out;
}

std::string GetInteractiveLocalAppData() { return platform::InteractiveUserDataFolder(); }

bool IsProtectedPath(const std::string& path) {
    static const char* const kProtected[] = {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/",
                                             "/etc/", "/boot/", "/opt/"};
    // The added slash makes "/usr" itself match while "/users" does not.
    const std::string p = path + "/";
    for (const char* prefix : kProtected)
        if (p.starts_with(prefix)) return true;
    return false;
}

}  // namespace orb
