/*
 * Keeps one IPv4 TCP connection, plain or TLS, opened directly or through a proxy, and sends and
 * receives on it. The connect calls all lead to ConnectTo, which makes the socket, puts it into
 * m_hSocket and runs Handshake when m_bTls is set; ConnectThrough holds the handshake back until
 * the way through the proxy is open. m_bConnected turns true only after these steps, and Send and
 * Receive refuse to work without it. Abort may come from another thread, so m_hSocket is stored,
 * shut down and closed under m_abortLock. CloseSocketOnly leads back to the unconnected state.
 */
#include "download/customize_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "app/log.h"
#include "app/text_util.h"
#include "download/proxy_choice.h"
#include "download/proxy_tunnel.h"
#include "download/tls_context.h"

namespace ns_LUX {

namespace {

// Together 5 waits of 5000 ms give a connect attempt at most about 25 s.
constexpr int kConnectWaits = 5;
constexpr int kConnectWaitMs = 5000;

// Waits for the events on the descriptor; >0 ready, 0 timed out, -1 error (errno kept).
int WaitFor(int fd, short events, int timeout_ms) {
    // The deadline is fixed once, so a wait restarted after a signal gets only the time that is
    // left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd, events, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

bool SetBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

std::string DottedQuad(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// A write on a connection the peer has dropped raises SIGPIPE; TLS writes cannot pass
// MSG_NOSIGNAL, so the signal is held back for this thread and discarded.
class SigpipeGuard {
public:
    // Notes whether a SIGPIPE was already pending before blocking it, so the destructor leaves one
    // alone that is not its own.
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigpending(&pending_before_);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeGuard() {
        if (!sigismember(&pending_before_, SIGPIPE)) {
            sigset_t now;
            sigpending(&now);
            if (sigismember(&now, SIGPIPE)) {
                sigset_t pipe_set;
                sigemptyset(&pipe_set);
                sigaddset(&pipe_set, SIGPIPE);
                timespec zero{0, 0};
                // Takes the pending signal without waiting. This has to happen before the old mask
                // returns, or the signal would be delivered at that moment.
                while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    sigset_t pending_before_;
};

}  // namespace

CCustomizeSocket::CCustomizeSocket() { std::srand(static_cast<unsigned>(std::time(nullptr))); }

CCustomizeSocket::~CCustomizeSocket() { Close(); }

void CCustomizeSocket::EnableTls(const std::string& peer_name) {
    m_bTls = true;
    m_strPeerName = peer_name;
}

void CCustomizeSocket::DisableTls() {
    m_bTls = false;
    m_strPeerName.clear();
}

void CCustomizeSocket::Abort() {
    std::lock_guard<std::mutex> lock(m_abortLock);
    m_bAborted = true;
    // shutdown wakes a thread blocked on the socket but leaves the descriptor open;
    // CloseSocketOnly closes it later. Under the lock the number cannot be closed, and reused for
    // something else, between the test and this call.
    if (m_hSocket >= 0) ::shutdown(m_hSocket, SHUT_RDWR);
}

bool CCustomizeSocket::ConnectTo(std::uint32_t address, int port) {
    Close();
    if (m_bAborted) return false;
    const std::string ip = DottedQuad(address);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ORB_LOG_ERROR("socket, create failed!, err=[%d]", errno);
        return false;
    }
    if (!SetBlocking(fd, false)) {
        ORB_LOG_ERROR("socket, ioctl failed, ret=[%d], err=[%d]", -1, errno);
        ::close(fd);
        return false;
    }

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (rc != 0 && errno != EINPROGRESS) {
        ORB_LOG_WARN("socket, connect failed! ip=[%s], ret=[%d], err=[%d]", ip.c_str(), rc, errno);
        ::close(fd);
        return false;
    }
    if (rc != 0) {
        int ready = 0;
        for (int i = 0; i < kConnectWaits && ready == 0; ++i) {
            ready = WaitFor(fd, POLLOUT, kConnectWaitMs);
            if (ready < 0) break;
        }
        if (ready <= 0) {
            ORB_LOG_ERROR("socket, ip=[%s], fd count 0, err=[%d]", ip.c_str(), ready < 0 ? errno : ETIMEDOUT);
            ::close(fd);
            return false;
        }
        // Writable also means "the attempt ended": a refused or unreachable peer shows here.
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        if (so_error != 0) {
            ORB_LOG_WARN("socket, connect failed! ip=[%s], ret=[%d], err=[%d]", ip.c_str(), -1, so_error);
            ::close(fd);
            return false;
        }
    }
    // The reads and writes from here on count on a blocking socket: SSL_connect and SSL_write are
    // called once and not repeated.
    if (!SetBlocking(fd, true)) {
        ORB_LOG_ERROR("socket, ioctl failed, ip=[%s], ret=[%d], err=[%d]", ip.c_str(), -1, errno);
        ::close(fd);
        return false;
    }

    {
        // Until now fd was a local that Abort could not reach, so the flag is tested again in the
        // same locked step that publishes the descriptor. After it CloseSocketOnly owns the
        // closing.
        std::lock_guard<std::mutex> lock(m_abortLock);
        if (m_bAborted) {
            ::close(fd);
            return false;
        }
        m_hSocket = fd;
    }
    m_nAddress = address;
    m_nPort = port;
    if (m_bTls && !Handshake(ip)) {
        CloseSocketOnly();
        return false;
    }
    m_strAddress = ip;
    m_bConnected = true;
    ORB_LOG_INFO("socket, connect ok, ip=[%s]", ip.c_str());
    return true;
}

// Runs TLS over m_hSocket, which must be connected and blocking. On failure m_pSsl and m_pCtx may
// stay set; the callers release them through CloseSocketOnly.
bool CCustomizeSocket::Handshake(const std::string& ip) {
    // Blocking TLS reads and writes give up after the same 30 s as every other wait.
    timeval tv{m_nIoWaitMs / 1000, (m_nIoWaitMs % 1000) * 1000};
    ::setsockopt(m_hSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(m_hSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    // The name the certificate must match: the one given to EnableTls, else the host being
    // connected, else the dotted address.
    std::string name = !m_strPeerName.empty() ? m_strPeerName : !m_strConnectName.empty() ? m_strConnectName : ip;
    ERR_clear_error();
    m_pCtx = ClientTlsContext();
    if (!m_pCtx) {
        ORB_LOG_ERROR("socket, tls context failed! ip=[%s], err=[%s]", ip.c_str(), LastTlsError().c_str());
        return false;
    }
    m_pSsl = SSL_new(m_pCtx.get());
    if (!m_pSsl || !SetPeerName(m_pSsl, name) || SSL_set_fd(m_pSsl, m_hSocket) != 1) {
        ORB_LOG_ERROR("socket, tls setup failed! ip=[%s], name=[%s], err=[%s]", ip.c_str(), name.c_str(),
                      LastTlsError().c_str());
        return false;
    }
    int rc;
    {
        SigpipeGuard guard;
        rc = SSL_connect(m_pSsl);
    }
    if (rc != 1) {
        long verify = SSL_get_verify_result(m_pSsl);
        ORB_LOG_ERROR("socket, tls handshake failed! ip=[%s], name=[%s], verify=[%s], err=[%s]", ip.c_str(),
                      name.c_str(), X509_verify_cert_error_string(verify), LastTlsError().c_str());
        return false;
    }
    return true;
}

bool CCustomizeSocket::ConnectByName(const std::string& host, int port) {
    if (host.empty()) {
        ORB_LOG_WARN("socket, host is empty.");
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) {
        if (result) ::freeaddrinfo(result);
        ORB_LOG_ERROR("socket, no find host.");
        return false;
    }
    // Only the first address is used. It is already in network byte order, as ConnectTo expects,
    // and is copied before the list is freed.
    std::uint32_t address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    // Set only for the length of the call, so a later ConnectTo by bare address does not check
    // against this host.
    m_strConnectName = host;
    bool ok = ConnectTo(address, port);
    m_strConnectName.clear();
    return ok;
}

// A proxy connection continues in one of three ways: SOCKS opens a tunnel for plain and TLS alike,
// an HTTP proxy with TLS gets a CONNECT tunnel, and an HTTP proxy without TLS gets no tunnel, only
// requests rewritten by SendText.
bool CCustomizeSocket::ConnectThrough(const ProxyRoute& proxy, const std::string& host, int port) {
    if (proxy.Direct()) return ConnectByName(host, port);
    const bool tls = m_bTls;
    m_bTls = false;  // the connection to the proxy itself is plain
    bool ok = ConnectByName(proxy.host, proxy.port);
    // Restored before ok is tested, so a failed proxy connect does not lose the TLS setting.
    m_bTls = tls;
    if (!ok) {
        ORB_LOG_ERROR("proxy, connect to [%s] failed!", proxy.MaskedUrl().c_str());
        return false;
    }
    TunnelResult tunnel = TunnelResult::kOpen;
    if (proxy.kind == ProxyKind::kSocks5h)
        tunnel = OpenSocksTunnel(*this, proxy, host, port);
    else if (tls)
        tunnel = OpenConnectTunnel(*this, proxy, host, port);
    if (tunnel == TunnelResult::kAuthRefused) NoteProxyAuthRefused();
    if (tunnel != TunnelResult::kOpen) {
        Close();
        return false;
    }
    if (tls) {
        // The socket counts as unconnected during the handshake, so a failure does not lead to
        // SSL_shutdown on an unfinished session.
        m_bConnected = false;
        m_strConnectName = host;
        ok = Handshake(m_strAddress);
        m_strConnectName.clear();
        if (!ok) {
            CloseSocketOnly();
            return false;
        }
        m_bConnected = true;
    } else if (proxy.kind == ProxyKind::kHttp) {
        // Port 80 is the default and left out; host media with port 8080 becomes media:8080 after
        // the scheme.
        m_strAbsoluteOrigin = "http://" + host + (port == 80 ? std::string() : ":" + std::to_string(port));
        m_strProxyAuth = proxy.BasicAuthorization();
    }
    m_strProxyName = proxy.MaskedUrl();
    ORB_LOG_INFO("socket, connect ok through [%s] to [%s:%d]", m_strProxyName.c_str(), host.c_str(), port);
    return true;
}

void CCustomizeSocket::WatchProxyAnswer(const char* bytes, int length) {
    m_strAnswerStart.append(bytes, static_cast<std::size_t>(std::min(length, 16)));
    // The status ends at character 12, as in HTTP/1.1 407. Short reads are joined: 5 and then 7
    // bytes are enough.
    if (m_strAnswerStart.size() < 12) return;
    m_bWatchAnswer = false;
    if (LeadingStatus(m_strAnswerStart) == 407) {
        NoteProxyAuthRefused();
        ORB_LOG_ERROR("proxy, proxy authentication refused (407) by [%s].", m_strProxyName.c_str());
    }
    m_strAnswerStart.clear();
}

void CCustomizeSocket::CloseSocketOnly() {
    m_strAbsoluteOrigin.clear();
    m_strProxyAuth.clear();
    m_bWatchAnswer = false;
    m_strAnswerStart.clear();
    if (m_pSsl) {
        // The closing message goes out only on an established session, and before the socket is
        // closed beneath it.
        if (m_bConnected) {
            SigpipeGuard guard;
            SSL_shutdown(m_pSsl);
        }
        SSL_free(m_pSsl);
        m_pSsl = nullptr;
    }
    m_pCtx.reset();
    {
        std::lock_guard<std::mutex> lock(m_abortLock);
        if (m_hSocket >= 0) ::close(m_hSocket);
        m_hSocket = -1;
    }
    m_nAddress = 0;
    m_bConnected = false;
}

void CCustomizeSocket::Close() { CloseSocketOnly(); }

bool CCustomizeSocket::WaitReadable(int ms) {
    // Reports ready when unconnected, so the caller goes on to Receive and gets its error at once
    // instead of waiting.
    if (!m_bConnected) return true;
    // Bytes OpenSSL has already decrypted no longer show on the descriptor; poll alone could wait
    // although data is there.
    if (m_pSsl && SSL_pending(m_pSsl) > 0) return true;
    return WaitFor(m_hSocket, POLLIN, ms < 0 ? 0 : ms) != 0;
}

// Returns the number of bytes, 0 when the peer ended the connection, which is then closed here
// too, or -1 on an error or time-out, which leaves the connection as it is.
int CCustomizeSocket::Receive(char* buffer, int size) {
    if (!buffer || size <= 0) return -1;
    if (!m_bConnected) {
        ORB_LOG_ERROR("socket, receive failed! no connected.");
        return -1;
    }
    // One deadline for all rounds: TLS records that carry no data for the caller do not extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nIoWaitMs);
    for (;;) {
        if (!(m_pSsl && SSL_pending(m_pSsl) > 0)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int ready = WaitFor(m_hSocket, POLLIN, left.count() < 0 ? 0 : static_cast<int>(left.count()));
            if (ready < 0) {
                ORB_LOG_ERROR("socket, receive failed! select err=[%d].", errno);
                return -1;
            }
            if (ready == 0) {
                ORB_LOG_WARN("socket, receive failed! select ret=[0], err=[%d].", ETIMEDOUT);
                return -1;
            }
        }
        if (!m_pSsl) {
            ssize_t n;
            do {
                n = ::recv(m_hSocket, buffer, static_cast<std::size_t>(size), 0);
            } while (n < 0 && errno == EINTR);
            if (n == 0) {
                ORB_LOG_WARN("socket, receive failed! size=[0].");
                Close();
                return 0;
            }
            if (n < 0) {
                ORB_LOG_ERROR("socket, receive failed! err=[%d]", errno);
                return -1;
            }
            if (m_bWatchAnswer) WatchProxyAnswer(buffer, static_cast<int>(n));
            return static_cast<int>(n);
        }
        ERR_clear_error();
        int n = SSL_read(m_pSsl, buffer, size);
        if (n > 0) return n;
        int err = SSL_get_error(m_pSsl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;  // no data yet
        if (err == SSL_ERROR_ZERO_RETURN) {
            ORB_LOG_WARN("socket, receive failed! size=[0].");
            Close();
            return 0;
        }
        ORB_LOG_ERROR("socket, receive failed! err=[%d]", err == SSL_ERROR_SYSCALL ? errno : -err);
        return -1;
    }
}

bool CCustomizeSocket::SendText(const std::string& text) {
    // The request head in the ANSI charset; a body after it goes as it is (its Content-Length
    // counts those bytes).
    const std::size_t end = text.find("\r\n\r\n");
    // Includes the blank line's four characters: when the search finds them at 14, the head is 18
    // long and the body begins at 18.
    const std::size_t head = end == std::string::npos ? text.size() : end + 4;
    std::string bytes = orb::ToAnsi(std::string_view(text).substr(0, head)) + text.substr(head);
    if (!m_strAbsoluteOrigin.empty()) {
        // m_strAbsoluteOrigin is set only for plain HTTP through an HTTP proxy. Each such request
        // arms the watch anew for its answer.
        bytes = ToAbsoluteForm(bytes, m_strAbsoluteOrigin, m_strProxyAuth);
        m_bWatchAnswer = true;
        m_strAnswerStart.clear();
    }
    return Send(bytes.data(), static_cast<int>(bytes.size()));
}

bool CCustomizeSocket::Send(const char* bytes, int length) {
    if (!bytes || length <= 0 || !m_bConnected) return false;
    if (WaitFor(m_hSocket, POLLOUT, m_nIoWaitMs) <= 0) return false;
    if (m_pSsl) {
        SigpipeGuard guard;
        ERR_clear_error();
        // Without partial writes a blocking SSL_write returns only when every byte is out.
        return SSL_write(m_pSsl, bytes, length) == length;
    }
    std::size_t sent = 0;
    const auto total = static_cast<std::size_t>(length);
    while (sent < total) {
        ssize_t n = ::send(m_hSocket, bytes + sent, total - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Some bytes may already be out when this fails, so sending the same text again on this
        // connection would repeat them.
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace ns_LUX
