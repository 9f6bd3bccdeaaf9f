// The proxy facts of the machine a process can read for itself: its environment, and the
// desktop user's own proxy settings through GLib's resolver (GNOME or KDE settings, PAC and
// WPAD, whatever the session's resolver module knows).
//
// ResolveDesktopProxy must run in a process of the desktop user (the window process): in a
// root process it would read root's settings, not the user's. Its answer is untrusted input
// for a root process, which validates it (download/proxy_choice.h, AcceptDesktopProxyAnswer).
#pragma once
#include <string>
#include <vector>

namespace orb::platform {

// The variable's value; empty when unset.
std::string EnvironmentValue(const char* name);

// Variables the elevated run takes over from the user's environment besides the desktop and
// locale ones: the proxy variables (https_proxy, http_proxy, all_proxy, no_proxy, either case)
// when the value is one printable word of at most 2048 bytes, and DO_NOT_TRACK when it is
// "0" or "1". The root side takes a proxy value only after reading it as a proxy URL.
bool IsCarriedNetworkVariable(const std::string& name, const std::string& value);
// https_proxy, http_proxy, all_proxy or no_proxy, in lower or upper case.
bool IsProxyVariableName(const std::string& name);
// The value as it is carried through pkexec's command line, which every user of the machine can
// read in the process list: a proxy address loses its "user:password@" part (started through
// sudo, the environment itself keeps it).
std::string CarriedNetworkValue(const std::string& name, const std::string& value);

// GLib's answer for url: proxy URLs in order of preference ("direct://", "http://host:port",
// "socks5://host:port", ...). Blocks until the resolver answers (a PAC script may take a
// moment); empty when the resolver failed. At most 8 entries, each at most 2048 bytes.
std::vector<std::string> ResolveDesktopProxy(const std::string& url);

}  // namespace orb::platform
