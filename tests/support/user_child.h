// A program started as the desktop user (SUDO_UID/PKEXEC_UID) with one end of a socket pair as
// its descriptor 3, and the line channel over which the test and the program talk. Used by the
// tests that run their own session bus and stand-in desktop as that user.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_tree.h"

namespace orb::test {

// Lines a child writes on its end of a socket, read with a deadline.
class LineChannel {
public:
    explicit LineChannel(int fd) : fd_(fd) {}
    ~LineChannel() {
        if (fd_ >= 0) close(fd_);
    }
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    void Send(const std::string& line) {
        const std::string out = line + "\n";
        ASSERT_EQ(write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
    // The next line starting with prefix (earlier other lines are kept in seen()); empty on
    // time-out or when the child closed its end.
    std::string Expect(const std::string& prefix, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line;
                seen_ += line + "\n";
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    const std::string& seen() const { return seen_; }

private:
    int fd_;
    std::string buffer_;
    std::string seen_;
};

// A child started as the desktop user with a socket as its descriptor 3; ended with SIGTERM.
// With as_desktop_user false, the child runs as the test's own user.
struct UserChild {
    int pid = -1;
    std::unique_ptr<LineChannel> channel;
    bool as_desktop_user = true;

    bool Start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        platform::SpawnOptions o;
        o.argv = std::move(argv);
        o.extra_env = std::move(env);
        o.as_interactive_user = as_desktop_user;
        o.pass_fd = pair[1];
        o.null_stdio = false;
        pid = platform::Spawn(o);
        close(pair[1]);
        channel = std::make_unique<LineChannel>(pair[0]);
        return pid > 0;
    }
    void Stop() {
        channel.reset();
        if (pid > 0) {
            kill(pid, SIGTERM);
            platform::WaitFor(pid, std::chrono::milliseconds(5000));
            pid = -1;
        }
    }
    ~UserChild() { Stop(); }
};

// The desktop user's runtime folder as a login session makes it (sysroot/run/user/<uid>, owned
// by that user, the folders above it open to all) and, in bus.conf of the tree, the bus
// configuration of config_template with @BUS_SOCKET@ replaced by the socket there. Sets address
// to the bus address the daemon will listen on.
inline void PrepareUserBus(const TempTree& tree, unsigned uid, const std::string& config_template, std::string& address) {
    namespace fs = std::filesystem;
    const auto open_dir = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    const std::string run = tree.Path("sysroot/run/user/" + std::to_string(uid));
    fs::create_directories(run);
    for (const std::string& folder : {tree.root(), tree.Path("sysroot"), tree.Path("sysroot/run"), tree.Path("sysroot/run/user")})
        fs::permissions(folder, open_dir);
    ASSERT_EQ(chown(run.c_str(), uid, uid), 0);
    fs::permissions(run, fs::perms::owner_all);
    std::ifstream in(config_template, std::ios::binary);
    std::string config(std::istreambuf_iterator<char>(in), {});
    const std::string socket = run + "/bus";
    config.replace(config.find("@BUS_SOCKET@"), 12, socket);
    tree.Write("bus.conf", config);
    fs::permissions(tree.Path("bus.conf"), fs::perms::owner_read | fs::perms::others_read);
    address = "unix:path=" + socket;
}

}  // namespace orb::test
