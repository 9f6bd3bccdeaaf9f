// Starting a program from an open descriptor: the own executable held from startup, exactly the
// environment and descriptors asked for, the drop to another user, and the failures reported.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/held_program.h"
#include "platform/self_exec.h"
#include "tests/support/temp_tree.h"

namespace orb::platform {
namespace {

// The shell's own file (HeldProgram does not open through a link).
std::string Shell() { return std::filesystem::canonical("/bin/sh").string(); }

// Runs `sh -c script` from a descriptor of /bin/sh; what it writes to its descriptor out_fd
// (a pipe end it is meant to keep) comes back, with its exit code.
struct Ran {
    int pid = -1, error = 0, exit_code = -1;
    std::string out;
};
Ran RunShell(const std::string& script, ExecStart start) {
    Ran ran;
    HeldProgram sh;
    if (sh.Open(Shell()) != 0) return ran;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ran;
    start.argv = {"sh", "-c", script, "sh", std::to_string(fds[1])};
    start.keep_fds.push_back(fds[1]);
    ran.pid = StartFromDescriptor(sh.fd(), start, &ran.error);
    close(fds[1]);
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) ran.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    if (ran.pid > 0 && waitpid(ran.pid, &status, 0) == ran.pid && WIFEXITED(status))
        ran.exit_code = WEXITSTATUS(status);
    return ran;
}

TEST(OwnExecutable, IsTheRunningFileOpenCloseOnExec) {
    OpenOwnExecutable();
    const int fd = OwnExecutableFd();
    ASSERT_GE(fd, 3);
    EXPECT_EQ(OwnExecutableFd(), fd) << "opened once";
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat held {}, running {};
    ASSERT_EQ(fstat(fd, &held), 0);
    ASSERT_EQ(stat("/proc/self/exe", &running), 0);
    EXPECT_EQ(held.st_ino, running.st_ino);
    EXPECT_EQ(held.st_dev, running.st_dev);
}

TEST(StartFromDescriptor, GivesExactlyTheEnvironmentAndDescriptorsAskedFor) {
    // A descriptor of ours without close-on-exec must still not reach the program.
    const int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    ExecStart start;
    start.env = std::vector<std::string>{"ORB_ONLY=kept", "PATH=/usr/bin:/bin"};
    const Ran ran = RunShell("echo \"$ORB_ONLY,${HOME-unset}\" >&$1; ls /proc/self/fd >&$1", start);
    close(stray);
    ASSERT_GT(ran.pid, 0) << ran.error;
    EXPECT_EQ(ran.exit_code, 0);
    const std::string lines = ran.out;
    ASSERT_EQ(lines.substr(0, lines.find('\n')), "kept,unset");
    // Left: the standard three, the kept pipe end, and the descriptor ls opens to list them.
    std::vector<std::string> listed;
    std::size_t at = lines.find('\n') + 1;
    while (at < lines.size()) {
        const std::size_t end = lines.find('\n', at);
        listed.push_back(lines.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(listed.size(), 5u) << lines;
    for (const std::string& fd : listed) EXPECT_NE(fd, std::to_string(stray)) << lines;
}

TEST(StartFromDescriptor, DropsToTheUserAndItsGroupsForGood) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pw = getpwuid(65534);
    if (!pw) GTEST_SKIP() << "no user 65534";
    ExecStart start;
    start.uid = 65534;
    const Ran ran = RunShell("grep -E '^(Uid|Gid|Groups):' /proc/self/status >&$1", start);
    ASSERT_GT(ran.pid, 0) << ran.error;
    const std::string gid = std::to_string(pw->pw_gid);
    EXPECT_EQ(ran.out, "Uid:\t65534\t65534\t65534\t65534\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid +
                           "\nGroups:\t" + gid + " \n");
}

TEST(StartFromDescriptor, ReportsWhatKeptItFromStarting) {
    test::TempTree tree;
    tree.Write("notes.txt", "not a program\n");
    HeldProgram text, sh;
    ASSERT_EQ(text.Open(tree.Path("notes.txt")), 0);
    ASSERT_EQ(sh.Open(Shell()), 0);
    ASSERT_EQ(chmod(tree.Path("notes.txt").c_str(), 0755), 0);
    const int closed = open("/dev/null", O_RDONLY);
    close(closed);
    struct Case {
        const char* what;
        int fd;
        ExecStart start;
        int error;
    } cases[] = {
        {"no descriptor", -1, {.argv = {"x"}}, EBADF},
        {"no arguments", sh.fd(), {}, EINVAL},
        {"a standard descriptor to keep", sh.fd(), {.argv = {"sh"}, .keep_fds = {1}}, EINVAL},
        {"a closed descriptor to keep", sh.fd(), {.argv = {"sh"}, .keep_fds = {closed}}, EINVAL},
        {"a user without a group", sh.fd(), {.argv = {"sh"}, .uid = 4000000000u}, EINVAL},
        {"a file that is no program", text.fd(), {.argv = {"notes"}}, ENOEXEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int error = 0;
        EXPECT_EQ(StartFromDescriptor(c.fd, c.start, &error), -1);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace orb::platform
