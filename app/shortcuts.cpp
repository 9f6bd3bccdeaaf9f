#include "app/shortcuts.h"

#include <optional>

#include "app/sys_folders.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/sysinfo.h"

namespace orb {

namespace {

// The escapes of a Desktop Entry string value; a leading space is written as "\s" so that it
// survives the reader's trimming.
std::string EscapeString(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ':
                out += i == 0 ? "\\s" : " ";
                break;
            default: out += c;
        }
    }
    return out;
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A plain file (not a link) owned by us or by the desktop user.
bool IsOurRegularFile(const std::string& path, unsigned desktop_uid) {
    const platform::LinkFacts facts = platform::GetLinkFacts(path);
    if (!facts.is_regular) return false;
    return facts.owner_uid == platform::EffectiveUserId() || facts.owner_uid == desktop_uid;
}

std::string DesktopFolder() {
    std::string folder = platform::InteractiveUserDesktopFolder();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

std::string DesktopExecValue(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (const char c : quoted) {
        if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return EscapeString(out);
}

bool CreateDesktopShortcut(const std::string& file_name, const std::string& folder) {
    if (!IsPlainFileName(file_name) || folder.empty()) return false;
    const std::string desktop = DesktopFolder();
    if (desktop.empty() || !platform::IsDirectory(desktop)) return false;
    const platform::InteractiveUser user = platform::GetInteractiveUser();

    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string target = (dir == "/" ? "" : dir) + "/" + file_name;

    const std::string content = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=" + EscapeString(file_name) + "\n"
                                "Exec=" + DesktopExecValue(target) + "\n"
                                "Path=" + EscapeString(dir) + "\n"
                                "Terminal=false\n";

    const std::string path = desktop + file_name + ".desktop";
    int fd = platform::CreateExclusive(path, 0755);
    if (fd < 0 && IsOurRegularFile(path, user.uid)) {
        platform::RemoveFile(path);
        fd = platform::CreateExclusive(path, 0755);
    }
    if (fd < 0) return false;

    std::optional<unsigned> owner;
    if (platform::IsElevated() && user.uid != platform::EffectiveUserId()) owner = user.uid;
    bool ok = platform::WriteAll(fd, content) && platform::SetModeAndOwner(fd, 0755, owner, user.gid);
    if (!platform::CloseFile(fd)) ok = false;
    if (!ok) platform::RemoveFile(path);
    return ok;
}

bool DeleteDesktopShortcut() {
    const std::string exe = GetExePath();
    const std::string name = GetFileStem(exe, true);
    if (!IsPlainFileName(name)) return false;
    const std::string desktop = DesktopFolder();
    if (desktop.empty()) return false;
    const std::string path = desktop + name + ".desktop";
    const platform::LinkFacts facts = platform::GetLinkFacts(path);
    if (!facts.exists) return true;
    if (facts.is_dir) return false;
    return platform::RemoveFile(path);
}

}  // namespace orb
