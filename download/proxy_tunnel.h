// The two tunnels the socket clients open through a proxy on a connection already made to it:
// HTTP CONNECT (for TLS to the host) and SOCKS5 with the host's name sent to the proxy, each
// with the route's Basic or user/password credentials. Both read no byte past the proxy's
// answer, so that what follows belongs to the host.
#pragma once
#include <string>

namespace ns_LUX {

class CCustomizeSocket;
struct ProxyRoute;

enum class TunnelResult {
    kOpen,
    kAuthRefused,  // 407, or the SOCKS proxy refused (or wanted) credentials
    kRefused,      // any other refusal or a malformed answer
    kIoFailed,     // the connection failed or the proxy went silent
};

TunnelResult OpenConnectTunnel(CCustomizeSocket& socket, const ProxyRoute& proxy, const std::string& host, int port);
TunnelResult OpenSocksTunnel(CCustomizeSocket& socket, const ProxyRoute& proxy, const std::string& host, int port);

// The request with its request line in absolute form ("GET http://host:port/path HTTP/1.1")
// and a Proxy-Authorization line after it when authorization is not empty. A request whose
// target is not a path ("/...") is returned as it stands.
std::string ToAbsoluteForm(const std::string& request, const std::string& origin, const std::string& authorization);

// Status code when the bytes begin a response head ("HTTP/1.x NNN"); 0 otherwise.
unsigned LeadingStatus(const std::string& bytes);

}  // namespace ns_LUX
