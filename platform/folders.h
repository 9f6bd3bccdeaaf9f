// Well-known folders of the machine and of the users, relative to ORB_SYSROOT where machine-wide.
#pragma once
#include <string>

namespace orb::platform {

// A machine-wide absolute path ("/var/lib/x") placed under $ORB_SYSROOT when that is set.
std::string SysPath(const std::string& absolute);
// Full path of the running executable (/proc/self/exe).
std::string ExePath();
// Folder of the running executable, without a trailing "/".
std::string ExeFolder();
// The effective user's private temporary folder, always ending with "/": $TMPDIR when it is a
// directory owned by the user and not writable by others, else /tmp/orb-<euid>/ (created 0700
// and checked), else $HOME/.cache/orb/tmp/. Empty when none can be made safe.
std::string PrivateTempFolder();
// The choice PrivateTempFolder makes, with its inputs given: tmpdir is $TMPDIR (may be null),
// shared_tmp the shared temporary folder ("/tmp"), home the home folder. A TMPDIR that is a link
// is judged (and returned) by the folder it resolves to.
std::string PrivateTempFolderFrom(const char* tmpdir, const std::string& shared_tmp, const std::string& home);
// The effective user's home folder ($HOME, else the password database).
std::string HomeFolder();
// $XDG_STATE_HOME, default ~/.local/state, without a trailing "/".
std::string UserStateFolder();
// The all-users documents folder: SysPath("/var/lib/") (ends with "/").
std::string SharedDataFolder();
// The program files folder: SysPath("/opt/") (ends with "/").
std::string ProgramFilesFolder();

// The desktop (interactive) user: SUDO_UID/SUDO_GID, else PKEXEC_UID, else the process's own user.
struct InteractiveUser {
    unsigned uid = 0;
    unsigned gid = 0;
    std::string name;
    std::string home;
};
InteractiveUser GetInteractiveUser();
// Without a password entry, PKEXEC_UID gets the group 65534 (nogroup) rather than ours. When the
// user is the effective user, home is $HOME (when set).
// That user's $XDG_DATA_HOME (read only when that user is the effective user), default
// <home>/.local/share/ (ends with "/"); empty on failure.
std::string InteractiveUserDataFolder();
// That user's desktop folder (XDG_DESKTOP_DIR of <config>/user-dirs.dirs, where <config> is
// $XDG_CONFIG_HOME for the effective user, else <home>/.config; default <home>/Desktop/), ends
// with "/". The folder belongs to that user: whoever writes there as root must not follow links.
std::string InteractiveUserDesktopFolder();
// XDG_DESKTOP_DIR of the user-dirs.dirs file at path ("$HOME/..." with home, or an absolute
// path), ending with "/"; empty when the file does not name one.
std::string DesktopFolderFromUserDirs(const std::string& path, const std::string& home);

}  // namespace orb::platform
