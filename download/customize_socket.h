// One IPv4 TCP connection of the engine's socket HTTP clients: a bounded connect, then blocking
// mode with a 30-second wait before every send and receive. With TLS switched on (https
// addresses) the same connection carries TLS, the peer verified for the given name.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ns_LUX {

struct ProxyRoute;

class CCustomizeSocket {
public:
    CCustomizeSocket();
    virtual ~CCustomizeSocket();
    CCustomizeSocket(const CCustomizeSocket&) = delete;
    CCustomizeSocket& operator=(const CCustomizeSocket&) = delete;

    // From the next connect on, speak TLS and verify the peer for peer_name (a host name, or an
    // IPv4 literal). An empty name means "the host given to ConnectByName".
    void EnableTls(const std::string& peer_name);
    void DisableTls();
    bool TlsEnabled() const { return m_bTls; }

    // address in network byte order.
    bool ConnectTo(std::uint32_t address, int port);
    // The first IPv4 address the system resolver gives for the host.
    bool ConnectByName(const std::string& host, int port);
    // A connection to host:port through the proxy: a SOCKS5 tunnel (the proxy resolves the
    // name), an HTTP CONNECT tunnel for TLS, or for plain http a connection to the proxy that
    // sends every request in absolute form. TLS, when on, runs inside the tunnel and verifies
    // the host. A direct route is ConnectByName.
    bool ConnectThrough(const ProxyRoute& proxy, const std::string& host, int port);
    // The proxy answered 407 (or refused the SOCKS credentials) on this object at some time.
    bool ProxyAuthRefused() const { return m_bProxyAuthRefused.load(); }
    void NoteProxyAuthRefused() { m_bProxyAuthRefused = true; }
    void Close();

    // Bytes received, 0 when the peer closed the connection (the object is then closed), -1 on
    // failure or after 30 s without data.
    int Receive(char* buffer, int size);
    // Whether Receive would return at once (data, the peer's close or an error) within ms
    // milliseconds; false when nothing came in that time.
    bool WaitReadable(int ms);
    // The text's head (up to its first blank line) converted to the ANSI charset (orb::ToAnsi),
    // the rest as it stands.
    bool SendText(const std::string& text);
    bool Send(const char* bytes, int length);

    // How long each send and receive waits for the peer (30 s unless changed).
    void SetIoWaitMs(int ms) { m_nIoWaitMs = ms > 0 ? ms : 1; }
    // From any thread: shuts the connection down so that a blocked Receive or Send returns at
    // once, and makes every later connect of this object fail.
    void Abort();
    bool Aborted() const { return m_bAborted.load(); }
    // Allows connects again after Abort; only while no other thread uses the object.
    void ClearAbort() { m_bAborted = false; }

    const std::string& AddressText() const { return m_strAddress; }
    bool Connected() const { return m_bConnected; }
    std::uint32_t Address() const { return m_nAddress; }
    int Port() const { return m_nPort; }
    int ThreadIndex() const { return m_nThreadIndex; }
    void SetThreadIndex(int index) { m_nThreadIndex = index; }

private:
    bool Handshake(const std::string& ip);
    void CloseSocketOnly();
    void WatchProxyAnswer(const char* bytes, int length);

    int m_hSocket = -1;
    int m_nIoWaitMs = 30000;
    std::mutex m_abortLock;  // guards m_hSocket against Abort from another thread
    std::atomic<bool> m_bAborted{false};
    bool m_bConnected = false;
    std::uint32_t m_nAddress = 0;
    std::string m_strAddress;
    int m_nPort = 0;
    int m_nThreadIndex = -1;

    bool m_bTls = false;
    std::string m_strPeerName;
    std::string m_strConnectName;  // host of the ConnectByName in progress
    SSL* m_pSsl = nullptr;
    std::shared_ptr<SSL_CTX> m_pCtx;

    // Plain http through an HTTP proxy: the origin put before the path of every request line,
    // the Proxy-Authorization value, and the first bytes of the answer (a 407 is noted).
    std::string m_strAbsoluteOrigin;
    std::string m_strProxyAuth;
    std::string m_strProxyName;  // masked, for the log
    bool m_bWatchAnswer = false;
    std::string m_strAnswerStart;
    std::atomic<bool> m_bProxyAuthRefused{false};
};

}  // namespace ns_LUX
