#include "app/shortcuts.h"

#include <functional>
#include <optional>

#include "app/sys_folders.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/sysinfo.h"
#include "platform/user_drop.h"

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

// The desktop folder is the user's to name: root does no file work there of its own. A root run
// for another user does it in a child dropped to that user, so that only a folder the user may
// write is ever changed; any other run (that user, or root for root) does it itself.
bool AsDesktopUser(const platform::InteractiveUser& user, const std::function<bool()>& job) {
    const unsigned self = platform::EffectiveUserId();
    if (self != 0 || user.uid == self) return job();
    const std::optional<platform::UserDrop> drop = platform::PlanUserDrop(user.uid, user.gid);
    return drop && platform::RunAsUser(*drop, job);
}

std::string DesktopFolder() { return platform::InteractiveUserDesktopFolder(); }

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
    return CreateDesktopShortcutFor(platform::GetInteractiveUser(), DesktopFolder(), file_name, folder);
}

bool CreateDesktopShortcutFor(const platform::InteractiveUser& user, const std::string& desktop,
                              const std::string& file_name, const std::string& folder) {
    if (!IsPlainFileName(file_name) || folder.empty() || desktop.empty()) return false;
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string target = (dir == "/" ? "" : dir) + "/" + file_name;

    const std::string content = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=" + EscapeString(file_name) + "\n"
                                "Exec=" + DesktopExecValue(target) + "\n"
                                "Path=" + EscapeString(dir) + "\n"
                                "Terminal=false\n";
    const std::string path = WithSlash(desktop) + file_name + ".desktop";
    return AsDesktopUser(user, [&] {
        if (!platform::IsDirectory(desktop)) return false;
        int fd = platform::CreateExclusive(path, 0755);
        if (fd < 0 && IsOurRegularFile(path, user.uid)) {
            platform::RemoveFile(path);
            fd = platform::CreateExclusive(path, 0755);
        }
        if (fd < 0) return false;
        bool ok = platform::WriteAll(fd, content) && platform::SetModeAndOwner(fd, 0755);
        if (!platform::CloseFile(fd)) ok = false;
        if (!ok) platform::RemoveFile(path);
        return ok;
    });
}

bool DeleteDesktopShortcut() {
    return DeleteDesktopShortcutFor(platform::GetInteractiveUser(), DesktopFolder(), GetFileStem(GetExePath(), true));
}

bool DeleteDesktopShortcutFor(const platform::InteractiveUser& user, const std::string& desktop,
                              const std::string& file_name) {
    if (!IsPlainFileName(file_name) || desktop.empty()) return false;
    const std::string path = WithSlash(desktop) + file_name + ".desktop";
    return AsDesktopUser(user, [&] {
        const platform::LinkFacts facts = platform::GetLinkFacts(path);
        if (!facts.exists) return true;
        if (facts.is_dir) return false;
        return platform::RemoveFile(path);
    });
}

}  // namespace orb
