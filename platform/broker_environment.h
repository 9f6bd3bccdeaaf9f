// The environment of a root run started for a desktop user (through pkexec or sudo). Whatever
// that user could set reaches root only through a fixed list of names, each value checked:
//
//  - locale names (LANG, LC_*) must be plain locale names ("de_DE.UTF-8", "sr_RS@latin"), and
//    LANGUAGE a ":" list of them: a name with "/" or ".." would make every message catalog
//    lookup of root open a file of the user's choice;
//  - the desktop variables are never root's own: root opens no display and joins no session
//    bus. They are kept, for the window process only, when they name a display (DISPLAY,
//    WAYLAND_DISPLAY), a private folder of the desktop user (XDG_RUNTIME_DIR), a session bus
//    socket (DBUS_SESSION_BUS_ADDRESS) or a cookie file by its absolute path (XAUTHORITY, which
//    root never opens: the window process reads it as the user, who can read only their own);
//    the desktop's name (XDG_CURRENT_DESKTOP) and the user's settings folder (XDG_CONFIG_HOME, a
//    private folder of that user) go to the window process too, which reads that desktop's
//    settings there;
//  - everything else is dropped, but for the installer's own ORB_* variables, the user's
//    identity (HOME, USER, LOGNAME, SHELL, TERM, PATH, the PKEXEC_/SUDO_ ids), the temporary and
//    XDG base folders (each checked where it is used) and the proxy settings.
//
// The desktop user's processes (started with the drop to that user) get the checked desktop
// and locale values as they were given (DesktopSessionEnvironment).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orb::platform {

// "C", "POSIX", or language[_territory][.codeset][@modifier] of letters, digits and "_-.@+",
// starting with a letter, without "..", at most 64 characters.
bool IsPlainLocaleName(std::string_view name);
// A ":" list of plain locale names, none empty, at most 256 characters.
bool IsLocaleNameList(std::string_view list);
// A ":" list of desktop names (XDG_CURRENT_DESKTOP: "GNOME", "ubuntu:GNOME"), each of letters,
// digits and "-_", at most 256 characters.
bool IsDesktopNameList(std::string_view list);
// [host]:display[.screen], host of letters, digits and "-._" (or empty).
bool IsDisplayName(std::string_view name);
// A socket name of letters, digits and "-._" (not "." or ".."), or an absolute path without "..".
bool IsWaylandDisplayName(std::string_view name);
// One or more ";"-separated "unix:" addresses (path=, abstract=, dir=, tmpdir=, guid=), no "..".
bool IsSessionBusAddress(std::string_view address);

struct BrokerEnvironment {
    std::vector<std::string> own;      // "NAME=value": what the root process keeps for itself
    std::vector<std::string> desktop;  // "NAME=value": checked desktop and locale values for the user's processes
    std::vector<std::string> dropped;  // names of variables whose value failed its check
};

// The rule applied to env ("NAME=value" entries) for the desktop user desktop_uid. Reads no
// file.
BrokerEnvironment BuildBrokerEnvironment(const std::vector<std::string>& env, unsigned desktop_uid);

// In a root process whose desktop user is another user: replaces the environment with
// BuildBrokerEnvironment's own list and remembers the rest. Does nothing otherwise.
void ApplyBrokerEnvironment();
// The checked desktop and locale values for a process started as the desktop user (empty when
// ApplyBrokerEnvironment did nothing).
std::vector<std::string> DesktopSessionEnvironment();
// Names of the variables ApplyBrokerEnvironment dropped for a failed check, to be logged.
std::vector<std::string> DroppedEnvironmentNames();

}  // namespace orb::platform
