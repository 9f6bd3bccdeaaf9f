/*
 * Drives CCustomizeSocket through connecting, sending, receiving and closing against loopback
 * peers: a scripted server, a listener that stays silent and a TLS server. The tests rest on the
 * three results of Receive, which are a positive byte count for data, 0 when the peer has closed
 * and -1 for a failure. They also check which of these leave the object connected. TLS has to be
 * enabled before connecting, because the peer is verified as part of the connect.
 */
#include "download/customize_socket.h"

#include <gtest/gtest.h>

#include "app/settings.h"
#include "tests/download/http_fixture.h"

namespace ns_LUX {
namespace {

using orb::test::RawServer;
using orb::test::TempTree;

// The result is in network byte order, as inet_pton writes it, so it goes into s_addr and
// ConnectTo without conversion.
std::uint32_t Addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A listening socket that never accepts: connects succeed through the backlog, nothing is sent.
struct SilentListener {
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 from the initialisation, which lets the kernel pick a free one at bind
        // time; getsockname below reads back which one it was.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = Addr("127.0.0.1");
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::listen(fd, 4);
        socklen_t len = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    // Closing the descriptor also makes the port refuse connections, which the test for refused
    // peers relies on.
    ~SilentListener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

// Collects data until Receive returns 0 or less and hands that final result back in last, so the
// caller can tell an orderly end from a failure.
std::string ReadAll(CCustomizeSocket& s, int& last) {
    std::string got;
    char buf[100];
    while ((last = s.Receive(buf, sizeof(buf))) > 0) got.append(buf, static_cast<std::size_t>(last));
    return got;
}

TEST(CCustomizeSocket, PeerCloseEndsReceiveAndClosesTheObject) {
    TempTree tree;
    RawServer server({"hello there"});
    CCustomizeSocket s;
    ASSERT_TRUE(s.ConnectTo(Addr("127.0.0.1"), server.port()));
    EXPECT_TRUE(s.Connected());
    EXPECT_EQ(s.AddressText(), "127.0.0.1");
    ASSERT_TRUE(s.SendText("GET / HTTP/1.1\r\n\r\n"));
    // A value that is neither 0 nor -1, so the check below cannot pass unless ReadAll has set it.
    int last = -2;
    EXPECT_EQ(ReadAll(s, last), "hello there");
    EXPECT_EQ(last, 0);
    EXPECT_FALSE(s.Connected());
    // Once the peer has closed, the object drops its descriptor and numeric address by itself;
    // only the address text survives. Later calls must then fail as they do on a socket that was
    // never connected.
    EXPECT_EQ(s.Address(), 0u);
    EXPECT_EQ(s.AddressText(), "127.0.0.1");  // kept after the close
    char buf[8];
    EXPECT_EQ(s.Receive(buf, sizeof(buf)), -1);
    EXPECT_FALSE(s.Send("x", 1));
}

TEST(CCustomizeSocket, RefusedAndUnknownPeersLeaveItClosed) {
    TempTree tree;
    int port;
    {
        SilentListener gone;
        port = gone.port;
    }
    CCustomizeSocket s;
    EXPECT_FALSE(s.ConnectTo(Addr("127.0.0.1"), port));
    EXPECT_FALSE(s.Connected());
    EXPECT_FALSE(s.ConnectByName("", port));
    // The .invalid domain is reserved and does not resolve, so this fails at name lookup and not
    // at the connect.
    EXPECT_FALSE(s.ConnectByName("no-such-host.orb-test.invalid", port));
    EXPECT_FALSE(s.Connected());
}

TEST(CCustomizeSocket, ArgumentsAreChecked) {
    TempTree tree;
    CCustomizeSocket s;
    char buf[4];
    EXPECT_EQ(s.Receive(nullptr, 4), -1);
    EXPECT_EQ(s.Receive(buf, -1), -1);
    EXPECT_EQ(s.Receive(buf, 4), -1);  // not connected
    EXPECT_FALSE(s.Send(nullptr, 3));
    EXPECT_FALSE(s.SendText(""));
}

TEST(CCustomizeSocket, ConnectingAgainDropsTheOldConnection) {
    TempTree tree;
    SilentListener first, second;
    CCustomizeSocket s;
    ASSERT_TRUE(s.ConnectByName("localhost", first.port));
    // Accepting by hand gives the test the peer's end of the first connection, where it can watch
    // for the close.
    int accepted = ::accept(first.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(s.ConnectTo(Addr("127.0.0.1"), second.port));
    // Bounds the wait below: if the old connection were left open, recv would fail after ten
    // seconds instead of blocking the test forever.
    timeval tv{10, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    EXPECT_EQ(::recv(accepted, &c, 1, 0), 0);  // the first peer sees the end of its connection
    EXPECT_EQ(s.Port(), second.port);
    ::close(accepted);
}

TEST(CCustomizeSocket, SilentPeerFailsTheReceiveButKeepsTheConnection) {
    TempTree tree;
    SilentListener silent;
    CCustomizeSocket s;
    ASSERT_TRUE(s.ConnectTo(Addr("127.0.0.1"), silent.port));
    char buf[16];
    // A wait that runs out gives -1 like other failures, but the connection stays usable. Callers
    // therefore have to ask Connected to learn whether the socket is still open.
    EXPECT_EQ(s.Receive(buf, sizeof(buf)), -1);
    EXPECT_TRUE(s.Connected());
}

TEST(CCustomizeSocket, TlsVerifiesThePeerName) {
    TempTree tree;
    auto certs = orb::test::MakeTestCertificates(tree.Path("certs"), {"localhost", "127.0.0.1"});
    orb::test::TlsServer server(certs.server_cert_path.c_str(), certs.server_key_path.c_str());
    server.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secret payload", "text/plain");
    });
    ASSERT_GT(server.Start(), 0);

    struct Case {
        const char* what;
        bool trust_test_ca;
        const char* peer_name;  // "" = the name given to ConnectByName
        bool by_name;
        bool ok;
    };
    // The third case connects to the right server but expects a name its certificate lacks. The
    // fourth has a matching name but no trusted issuer. Either fault alone must be enough to
    // refuse the connection.
    const Case cases[] = {
        {"host name by resolver", true, "", true, true},
        {"address literal", true, "127.0.0.1", false, true},
        {"certificate for another name", true, "files.other.test", false, false},
        {"certificate from an unknown CA", false, "localhost", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string settings = "<settings><extra_ca_file>" + std::string(c.trust_test_ca ? certs.ca_cert_path : "") +
                               "</extra_ca_file></settings>";
        ASSERT_TRUE(orb::Settings::LoadFromXml(settings));
        CCustomizeSocket s;
        s.EnableTls(c.peer_name);
        bool connected = c.by_name ? s.ConnectByName("localhost", server.port())
                                   : s.ConnectTo(Addr("127.0.0.1"), server.port());
        // A failed verification shows up as a failed connect, so no data can be sent to a peer
        // that did not pass.
        ASSERT_EQ(connected, c.ok);
        if (!c.ok) {
            EXPECT_FALSE(s.Connected());
            continue;
        }
        // Asking the server to close after its answer is what lets ReadAll end with 0; a
        // connection kept open would end in a receive timeout and -1.
        ASSERT_TRUE(s.SendText("GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
        int last = -2;
        std::string answer = ReadAll(s, last);
        EXPECT_EQ(last, 0);
        EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos);
        EXPECT_NE(answer.find("secret payload"), std::string::npos);
    }
    orb::Settings::Reset();
}

}  // namespace
}  // namespace ns_LUX
