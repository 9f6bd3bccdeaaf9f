/*
 * Speaks the client's side of HTTP CONNECT and SOCKS5 on a connected socket, and rewrites plain
 * HTTP requests for a proxy that forwards them. Each tunnel function sends a message, reads the
 * answer byte-exactly, and maps it to a TunnelResult before it goes on. The socket's read position
 * is the state the steps share, so their order is fixed by the protocol. Neither tunnel function
 * closes the socket: after anything but kOpen the dialogue is left half done, and the caller has
 * to drop the connection.
 */
#include "download/proxy_tunnel.h"

#include <cstdint>
#include <string_view>

#include "app/log.h"
#include "download/customize_socket.h"
#include "download/proxy_choice.h"

namespace ns_LUX {
namespace {

// Bounds the head of a CONNECT answer, so that a proxy which never sends the blank line cannot
// make the string grow without end.
constexpr std::size_t kMaxConnectAnswer = 16 * 1024;

// Receive may deliver less than asked, so the pieces are added up: 5 bytes can come as 2 and then
// 3. It asks only for what is still missing, which keeps later bytes in the socket. On false, out
// may be partly filled.
bool ReadExactly(CCustomizeSocket& socket, unsigned char* out, int length) {
    int got = 0;
    while (got < length) {
        const int n = socket.Receive(reinterpret_cast<char*>(out) + got, length - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

bool SendBytes(CCustomizeSocket& socket, const std::string& bytes) {
    return socket.Send(bytes.data(), static_cast<int>(bytes.size()));
}

std::string HostPort(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

// "HTTP/1." fills positions 0 to 6, the minor version at 7 is not checked, the blank is at 8 and
// the digits are at 9 to 11. "HTTP/1.1 407" builds 4, 40, 407.
unsigned LeadingStatus(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 7, "HTTP/1.") != 0 || bytes[8] != ' ') return 0;
    unsigned code = 0;
    for (int i = 9; i < 12; ++i) {
        const char c = bytes[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + static_cast<unsigned>(c - '0');
    }
    return code;
}

// The credentials go out with the first request instead of after a 407 challenge, so one exchange
// decides the result.
TunnelResult OpenConnectTunnel(CCustomizeSocket& socket, const ProxyRoute& proxy, const std::string& host, int port) {
    std::string request = "CONNECT " + HostPort(host, port) + " HTTP/1.1\r\nHost: " + HostPort(host, port) + "\r\n";
    const std::string auth = proxy.BasicAuthorization();
    if (!auth.empty()) request += "Proxy-Authorization: " + auth + "\r\n";
    request += "\r\n";
    if (!SendBytes(socket, request)) return TunnelResult::kIoFailed;
    // One byte at a time: the host's first bytes must stay in the socket for TLS.
    std::string head;
    while (head.size() < kMaxConnectAnswer) {
        char c = 0;
        if (socket.Receive(&c, 1) != 1) return TunnelResult::kIoFailed;
        head += c;
        // The size test comes first because size() - 4 would wrap around for a shorter head.
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    const unsigned status = LeadingStatus(head);
    // Only the proxy answers a CONNECT: a 401 here is its refusal as well (some proxies answer
    // wrong credentials so).
    if (status == 407 || status == 401) {
        ORB_LOG_ERROR("proxy, proxy authentication refused (%u) by [%s] for [%s].", status, proxy.MaskedUrl().c_str(),
                      HostPort(host, port).c_str());
        return TunnelResult::kAuthRefused;
    }
    // A head that LeadingStatus cannot read gives 0 and ends here too, as does a redirect; any 2xx
    // opens the tunnel.
    if (status < 200 || status > 299) {
        ORB_LOG_ERROR("proxy, CONNECT to [%s] refused by [%s], status=[%u].", HostPort(host, port).c_str(),
                      proxy.MaskedUrl().c_str(), status);
        return TunnelResult::kRefused;
    }
    return TunnelResult::kOpen;
}

TunnelResult OpenSocksTunnel(CCustomizeSocket& socket, const ProxyRoute& proxy, const std::string& host, int port) {
    // The name's length travels in a single byte, so 255 is the limit. Checking it first means
    // nothing has been sent when the name does not fit.
    if (host.empty() || host.size() > 255) return TunnelResult::kRefused;
    // A password without a user name counts as no credentials. The greeting's explicit lengths
    // keep its zero bytes, which would otherwise end the literal early.
    const bool with_credentials = !proxy.user.empty();
    // Version 5; "no authentication", and "user name and password" when we have them.
    std::string greeting = with_credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (!SendBytes(socket, greeting)) return TunnelResult::kIoFailed;
    unsigned char choice[2] = {};
    if (!ReadExactly(socket, choice, 2)) return TunnelResult::kIoFailed;
    if (choice[0] != 5) {
        ORB_LOG_ERROR("proxy, [%s] is no SOCKS5 proxy.", proxy.MaskedUrl().c_str());
        return TunnelResult::kRefused;
    }
    // 0xFF is the protocol's "no acceptable method". Method 2 without credentials was never
    // offered and leaves us nothing to send, so it ends the same way.
    if (choice[1] == 0xFF || (choice[1] == 2 && !with_credentials)) {
        ORB_LOG_ERROR("proxy, proxy authentication wanted by [%s], none of our methods accepted.",
                      proxy.MaskedUrl().c_str());
        return TunnelResult::kAuthRefused;
    }
    if (choice[1] == 2) {
        // Both lengths are sent as one byte; a longer value would be cut by the cast and shift
        // every field after it.
        if (proxy.user.size() > 255 || proxy.password.size() > 255) return TunnelResult::kAuthRefused;
        // User "ab" with password "xyz" becomes 01 02 'a' 'b' 03 'x' 'y' 'z'; the leading 01 is
        // the version of the login exchange, not of SOCKS.
        std::string login(1, '\x01');
        login += static_cast<char>(proxy.user.size());
        login += proxy.user;
        login += static_cast<char>(proxy.password.size());
        login += proxy.password;
        if (!SendBytes(socket, login)) return TunnelResult::kIoFailed;
        unsigned char status[2] = {};
        if (!ReadExactly(socket, status, 2)) return TunnelResult::kIoFailed;
        if (status[1] != 0) {
            ORB_LOG_ERROR("proxy, proxy authentication refused by [%s].", proxy.MaskedUrl().c_str());
            return TunnelResult::kAuthRefused;
        }
    } else if (choice[1] != 0) {
        ORB_LOG_ERROR("proxy, [%s] chose an unknown method [%d].", proxy.MaskedUrl().c_str(), choice[1]);
        return TunnelResult::kRefused;
    }
    // CONNECT by domain name: the proxy resolves it.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    // The port goes high byte first: 443 is sent as 01 BB.
    request += static_cast<char>((port >> 8) & 0xFF);
    request += static_cast<char>(port & 0xFF);
    if (!SendBytes(socket, request)) return TunnelResult::kIoFailed;
    // Four fixed bytes plus the first of the address. For a domain name that fifth byte is its
    // length, needed to know how much is left to read.
    unsigned char reply[5] = {};
    if (!ReadExactly(socket, reply, 5)) return TunnelResult::kIoFailed;
    if (reply[0] != 5 || reply[1] != 0) {
        ORB_LOG_ERROR("proxy, SOCKS connect to [%s] refused by [%s], reply=[%d].", HostPort(host, port).c_str(),
                      proxy.MaskedUrl().c_str(), reply[1]);
        return TunnelResult::kRefused;
    }
    // The bound address: its first byte is already read.
    int rest = 0;
    // What remains is the unread address plus two port bytes: 5 for IPv4, 17 for IPv6, and 11 for
    // a name of 9 bytes. Left unread, these bytes would be taken for the host's first data.
    switch (reply[3]) {
        case 1: rest = 4 - 1 + 2; break;
        case 3: rest = reply[4] + 2; break;
        case 4: rest = 16 - 1 + 2; break;
        default: return TunnelResult::kRefused;
    }
    // The longest rest is 255 + 2 = 257 bytes, so the buffer holds every case. The address is read
    // only to get past it.
    unsigned char bound[260] = {};
    if (!ReadExactly(socket, bound, rest)) return TunnelResult::kIoFailed;
    return TunnelResult::kOpen;
}

std::string ToAbsoluteForm(const std::string& request, const std::string& origin, const std::string& authorization) {
    const std::size_t space = request.find(' ');
    const std::size_t line_end = request.find("\r\n");
    // A blank found after the first line end belongs to a header, not to the request line. A
    // request returned here gets no Proxy-Authorization line either.
    if (space == std::string::npos || line_end == std::string::npos || space > line_end ||
        space + 1 >= request.size() || request[space + 1] != '/')
        return request;
    // The second piece runs from the target through the line break, so the authorization line
    // lands directly before the first header.
    std::string out = request.substr(0, space + 1) + origin + request.substr(space + 1, line_end + 2 - space - 1);
    if (!authorization.empty()) out += "Proxy-Authorization: " + authorization + "\r\n";
    out += request.substr(line_end + 2);
    return out;
}

}  // namespace ns_LUX
