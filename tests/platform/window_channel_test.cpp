/*
 * Runs the window channel's server and client calls against each other over local sockets named
 * after a window id. A test usually starts a server with an Inbox as its handler, sends through
 * the client calls and compares what Take returns, with no need to wait in between. Malformed
 * requests go through Connect as raw bytes, past the checks of the client calls. The test with a
 * foreign user forks children that give up root, once as the client and once as the listener.
 * Fixed ids come from TestId with a different salt in each test, so that one test cannot meet
 * another's listener.
 */
#include "platform/window_channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace orb::platform;

// Collects what the server delivers. The server hands a record over before it answers, so once
// a send returned true the record is here.
struct Inbox {
    // The handler runs while the test's thread is blocked in a send, so records is shared between
    // threads.
    std::mutex mutex;
    std::vector<std::pair<WindowRecord, std::string>> records;
    // The returned function keeps a pointer to this Inbox, so the Inbox must outlive the server.
    // The tests declare it before the server, which destroys it afterwards.
    WindowChannelServer::Handler Handler() {
        return [this](WindowRecord kind, const std::string& payload) {
            std::lock_guard<std::mutex> lock(mutex);
            records.emplace_back(kind, payload);
        };
    }
    // Empties the inbox, so that the next call shows only what came after this one.
    std::vector<std::pair<WindowRecord, std::string>> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(records, {});
    }
};

// An id nobody else on this machine is likely to use, different per test process.
unsigned TestId(unsigned salt) { return 0xA0000000u ^ (static_cast<unsigned>(getpid()) << 8) ^ salt; }

// Opens a bare connection to the server of that id. The caller closes the descriptor; -1 means
// that nobody listens there.
int Connect(unsigned id) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = WindowSocketName(id);
    // Byte 0 of sun_path stays zero, which puts the name in Linux's abstract namespace: there is
    // no file, and the name goes away with its listener.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // In the abstract namespace every byte within the length belongs to the name, so the unused
    // rest of sun_path must not be counted. For "orb-wnd-1A2B" this is 2 + 1 + 12 = 15.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns when the server closes its end, so comparing the result also checks that nothing follows
// the reply.
std::string ReadToEnd(int fd) {
    std::string out;
    char buf[256];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
    return out;
}

// The number is written without leading zeros, so a name has one to eight digits.
TEST(WindowChannel, SocketNameIsUpperCaseHex) {
    EXPECT_EQ(WindowSocketName(0x1a2b), "orb-wnd-1A2B");
    EXPECT_EQ(WindowSocketName(0), "orb-wnd-0");
    EXPECT_EQ(WindowSocketName(0xFFFFFFFFu), "orb-wnd-FFFFFFFF");
}

TEST(WindowChannel, DeliversTextActivateAndAnswersTheClass) {
    Inbox inbox;
    WindowChannelServer server;
    const unsigned id = TestId(1);
    ASSERT_TRUE(server.Start(id, inbox.Handler()));
    EXPECT_EQ(server.id(), id);

    // Exactly at the limit, so it must pass; the same text with one more byte is refused further
    // down.
    const std::string big(kMaxWindowPayload, 'x');
    EXPECT_TRUE(SendWindowText(id, "Install|Kestrelvane|caf\xc3\xa9"));
    EXPECT_TRUE(SendWindowText(id, ""));
    // The explicit length keeps the zero byte in the string, so a payload cut at the first zero
    // would show as "a".
    EXPECT_TRUE(SendWindowText(id, std::string("a\0b", 3)));
    EXPECT_TRUE(SendWindowText(id, big));
    EXPECT_TRUE(SendWindowActivate(id));
    EXPECT_EQ(QueryWindowClass(id), "ORB");

    auto got = inbox.Take();
    // Four texts and one activation. The class query is answered by the server itself and leaves
    // no record.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], std::make_pair(WindowRecord::Text, std::string("Install|Kestrelvane|caf\xc3\xa9")));
    EXPECT_EQ(got[1], std::make_pair(WindowRecord::Text, std::string()));
    EXPECT_EQ(got[2], std::make_pair(WindowRecord::Text, std::string("a\0b", 3)));
    EXPECT_EQ(got[3].second.size(), big.size());
    EXPECT_EQ(got[4].first, WindowRecord::Activate);

    // Too large is refused before anything is sent.
    EXPECT_FALSE(SendWindowText(id, big + "y"));
    EXPECT_TRUE(inbox.Take().empty());
}

TEST(WindowChannel, ClassNameIsTheServers) {
    WindowChannelServer server;
    ASSERT_TRUE(server.Start(TestId(2), nullptr, "OTHER"));
    EXPECT_EQ(QueryWindowClass(TestId(2)), "OTHER");
    // Without a handler the send still succeeds, because the answer does not depend on one.
    EXPECT_TRUE(SendWindowText(TestId(2), "no handler is fine"));
}

TEST(WindowChannel, NoWindowNoAnswer) {
    const unsigned id = TestId(3);
    EXPECT_FALSE(SendWindowText(id, "x"));
    EXPECT_FALSE(SendWindowActivate(id));
    EXPECT_EQ(QueryWindowClass(id), "");

    Inbox inbox;
    WindowChannelServer server;
    ASSERT_TRUE(server.Start(id, inbox.Handler()));
    EXPECT_TRUE(SendWindowActivate(id));
    server.Stop();
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(SendWindowActivate(id));
    // Just the activation sent while the server ran; the tries before Start and after Stop left
    // nothing.
    EXPECT_EQ(inbox.Take().size(), 1u);
}

TEST(WindowChannel, OneListenerPerId) {
    WindowChannelServer a, b;
    ASSERT_TRUE(a.Start(TestId(4), nullptr));
    EXPECT_FALSE(b.Start(TestId(4), nullptr));
    EXPECT_FALSE(a.Start(TestId(5), nullptr));  // already running
    a.Stop();
    // The name is free as soon as a has stopped, so b, refused above, can now take it.
    EXPECT_TRUE(b.Start(TestId(4), nullptr));
}

TEST(WindowChannel, FreeIdIsPickedAndReachable) {
    Inbox inbox;
    WindowChannelServer server;
    ASSERT_TRUE(server.StartWithFreeId(inbox.Handler()));
    EXPECT_NE(server.id(), 0u);
    EXPECT_TRUE(SendWindowText(server.id(), "hello"));
    EXPECT_EQ(inbox.Take().size(), 1u);
}

TEST(WindowChannel, MalformedRequestsAreDroppedAndServingGoesOn) {
    Inbox inbox;
    WindowChannelServer server;
    const unsigned id = TestId(6);
    ASSERT_TRUE(server.Start(id, inbox.Handler()));
    // A request is a kind byte, a length of four bytes with the highest first, and the payload.
    // The second row promises 9 bytes and sends 3. Its literal is split because "abc" would
    // otherwise be read as more hex digits of the escape. An unknown kind in a well-formed record
    // gets an answer, but it does not reach the handler.
    struct Case {
        const char* name;
        std::string bytes;
        std::string reply;  // what the server answers before it closes
    } cases[] = {
        {"length over the limit", std::string("\x01\x7f\xff\xff\xff", 5), ""},
        {"truncated payload", std::string("\x01\x00\x00\x00\x09" "abc", 8), ""},
        {"truncated header", std::string("\x01\x00", 2), ""},
        {"unknown kind", std::string("\x09\x00\x00\x00\x00", 5), std::string("\x01\x00\x00\x00\x00", 5)},
    };
    for (const auto& c : cases) {
        int fd = Connect(id);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.name;
        // Ends the sending side only. The server sees the end of a truncated request and does not
        // wait for the missing bytes, while its reply can still be read.
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(ReadToEnd(fd), c.reply) << c.name;
        close(fd);
    }
    EXPECT_TRUE(inbox.Take().empty());
    EXPECT_TRUE(SendWindowText(id, "still serving"));
    EXPECT_EQ(inbox.Take().size(), 1u);
}

// Runs body in a child process that has become user 65534; returns its exit code.
template <typename Body>
int AsOtherUser(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 100 differs from the 0 and 1 of the bodies, so a failed switch cannot pass for a
        // refusal.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WindowChannel, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Inbox inbox;
    WindowChannelServer server;
    const unsigned id = TestId(7);
    ASSERT_TRUE(server.Start(id, inbox.Handler()));
    // Another user's process is not served...
    EXPECT_EQ(AsOtherUser([&] { return SendWindowText(id, "from another user") ? 1 : 0; }), 0);
    EXPECT_EQ(AsOtherUser([&] { return QueryWindowClass(id).empty() ? 0 : 1; }), 0);
    EXPECT_TRUE(inbox.Take().empty());
    // Frees the id for the listener of the other user.
    server.Stop();

    // ...and a listener of another user is not trusted with our text.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    if (other == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        WindowChannelServer impostor;
        char c = impostor.Start(id, nullptr) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // Keeps the listener alive until the parent kills it.
        pause();
        _exit(0);
    }
    // With the parent's copy of the writing end closed, the read below returns 0 if the child dies
    // before it writes, where it would otherwise block.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Proves that a listener was there, so the failures below are refusals and not a missing
    // window.
    EXPECT_EQ(c, 'y');
    EXPECT_FALSE(SendWindowText(id, "secret"));
    EXPECT_EQ(QueryWindowClass(id), "");
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

}  // namespace
