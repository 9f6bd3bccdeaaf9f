// The per-address size probe: every address the system resolver gives for the URL's host is
// asked for the file's length with a HEAD request, and the length most addresses agree on wins.
// Used to decide whether a file already on disk is complete; the host table is not touched.
#pragma once
#include <cstdint>
#include <string>

namespace ns_LUX {

// Time-outs of one probe in milliseconds. The defaults are the installer's: a probe is meant to
// answer at once or not count. libcurl has a connect limit and a whole-transfer limit, so the
// whole transfer gets the sum of all four.
struct ProbeTimeouts {
    long resolve_ms = 10;
    long connect_ms = 6;
    long send_ms = 6;
    long receive_ms = 10;
};

// The winning length; 0 when no address answered with one.
std::uint64_t GetCdnFileSize(const std::string& url, const ProbeTimeouts& timeouts = ProbeTimeouts());

// The winning length is known and equals localSize.
bool CheckCdnFileSize(const std::string& url, std::uint64_t localSize,
                      const ProbeTimeouts& timeouts = ProbeTimeouts());

}  // namespace ns_LUX
