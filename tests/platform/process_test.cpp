#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace orb::platform;
using std::chrono::milliseconds;
using Tokens = std::vector<std::string>;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    void Set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

ExitResult RunShell(const std::string& script, std::vector<std::string> env = {}, std::string dir = {}) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.extra_env = std::move(env);
    o.working_dir = std::move(dir);
    return RunAndWait(o, milliseconds(20000));
}

// ---------------------------------------------------------------------------------------------

struct SplitCase {
    const char* text;
    Tokens tokens;
};

TEST(SplitCommandLine, FollowsTheStandardRules) {
    const SplitCase cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b c", {"a", "b", "c"}},
        {"\t a\tb   ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"abc", {"abc"}},                           // unterminated quote runs to the end
        {"\"\"", {""}},                               // an empty quoted token is a token
        {"a \"\" b", {"a", "", "b"}},
        {"a\\\"b", {"a\"b"}},                         // \"  -> literal quote
        {"a\\\\\"b c\"", {"a\\b c"}},                 // \\" -> \ and the quote opens
        {"a\\\\\\\"b", {"a\\\"b"}},                   // \\\" -> \"
        {"a\\\\\\\\\"b\"", {"a\\\\b"}},               // \\\\" -> \\ and the quote acts
        {"a\\\\b \\\\server\\share", {"a\\\\b", "\\\\server\\share"}},  // no quote: literal
        {"trailing\\", {"trailing\\"}},
        {"\"C:\\Program Files\\\" x", {"C:\\Program Files\" x"}},  // \" inside quotes stays literal
        {"\"a\"\"b\"", {"a\"b"}},                     // "" inside quotes -> one quote
        {"\"a\"\"b c\"", {"a\"b c"}},                 // ... and quoting goes on
        {"a\"\"b", {"ab"}},                           // outside quotes "" opens and closes
        {"a=b=c d=", {"a=b=c", "d="}},
        {"/ORBWIN=1A2B \"path=C:\\x y\"", {"/ORBWIN=1A2B", "path=C:\\x y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.tokens) << "text: [" << c.text << "]";
}

TEST(QuoteArgument, SplitsBackUnchanged) {
    const Tokens args = {"",   "plain", "a b",       "tab\there", "a\"b",     "a\\",      "a\\ b\\", "\\\\\"",
                         "\"", "x\\\\", "C:\\Program Files\\", "end\\\"", "a=b c=d", "\\\\server\\share"};
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + QuoteArgument(a);
    EXPECT_EQ(SplitCommandLine(line), args) << line;
    EXPECT_EQ(QuoteArgument("plain"), "plain");
    EXPECT_EQ(QuoteArgument(""), "\"\"");
}

// ---------------------------------------------------------------------------------------------

TEST(RunAndWait, ReportsExitCodes) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}, {"kill -TERM $$", -1}};
    for (const auto& c : cases) {
        ExitResult r = RunShell(c.script);
        EXPECT_TRUE(r.started) << c.script;
        EXPECT_FALSE(r.timed_out) << c.script;
        EXPECT_EQ(r.exit_code, c.code) << c.script;
    }
}

TEST(RunAndWait, WaitsWithoutDeadline) {
    SpawnOptions o;
    o.argv = {"sh", "-c", "exit 9"};  // found on PATH
    ExitResult r = RunAndWait(o, std::nullopt);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 9);
}

TEST(RunAndWait, KillsAndReapsAtTheDeadline) {
    // The program would outlive the test's own time limit: only the kill at the deadline ends it.
    SpawnOptions o;
    o.argv = {"sleep", "3600"};
    int err = 0;
    int pid = Spawn(o, &err);
    ASSERT_GT(pid, 0) << err;
    ExitResult r = WaitFor(pid, milliseconds(300));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    // Killed and reaped: the pid is no child of ours any more.
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunAndWait, ReportsFailuresToStart) {
    orb::test::TempTree tree;
    tree.Write("plain.txt", "not a program");
    fs::create_directories(tree.Path("adir"));
    struct Case {
        std::string program;
        std::string dir;
        int error;
    } cases[] = {
        {"orb-no-such-program-anywhere", "", ENOENT},
        {tree.Path("missing/prog"), "", ENOENT},
        {tree.Path("plain.txt"), "", EACCES},
        {tree.Path("adir"), "", EACCES},
        {"/bin/true", tree.Path("no-such-dir"), ENOENT},  // reported by the child itself
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.argv = {c.program};
        o.working_dir = c.dir;
        ExitResult r = RunAndWait(o, milliseconds(20000));
        EXPECT_FALSE(r.started) << c.program;
        EXPECT_EQ(r.error, c.error) << c.program;
        int err = 0;
        EXPECT_EQ(Spawn(o, &err), -1) << c.program;
        EXPECT_EQ(err, c.error) << c.program;
    }
    SpawnOptions none;
    EXPECT_EQ(Spawn(none), -1);
}

TEST(RunAndWait, PassesEnvironmentAndFolder) {
    orb::test::TempTree tree;
    ScopedEnv env;
    env.Set("ORB_PROC_OLD", "old");
    env.Set("ORB_PROC_KEEP", "kept");
    ExitResult r = RunShell(
        "[ \"$ORB_PROC_NEW\" = 'a b=c' ] && [ \"$ORB_PROC_OLD\" = new ] && [ \"$ORB_PROC_KEEP\" = kept ]"
        " && echo here > marker",
        {"ORB_PROC_NEW=a b=c", "ORB_PROC_OLD=new"}, tree.Path("tmp"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(tree.Read("tmp/marker"), "here\n");
}

TEST(RunAndWait, ArgumentsAreNeverInterpretedByAShell) {
    orb::test::TempTree tree;
    const std::string tricky = "x; touch " + tree.Path("pwned") + " $(id) `id` *";
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "[ \"$1\" = \"$2\" ]", "sh", tricky, tricky};
    EXPECT_EQ(RunAndWait(o, milliseconds(20000)).exit_code, 0);
    EXPECT_FALSE(fs::exists(tree.Path("pwned")));
}

TEST(RunAndWait, ChildGetsNullStdioAndNoStrayDescriptors) {
    orb::test::TempTree tree;
    tree.Write("open.txt", "x");
    int stray = open(tree.Path("open.txt").c_str(), O_RDONLY);  // deliberately inheritable
    ASSERT_GE(stray, 0);
    ExitResult r = RunShell("for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 1; done;"
                            " [ ! -e /proc/$$/fd/" + std::to_string(stray) + " ] || exit 2");
    close(stray);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunAndWait, HandsOneDescriptorOverAsDescriptorThree) {
    orb::test::TempTree tree;
    tree.Write("open.txt", "x");
    const int opened = open(tree.Path("open.txt").c_str(), O_RDONLY);
    ASSERT_GE(opened, 0);
    const int stray = fcntl(opened, F_DUPFD, 10);  // inheritable, yet not passed
    close(opened);
    ASSERT_GE(stray, 10);
    for (int low : {0, 1}) {  // a descriptor among the standard ones survives their redirection
        SCOPED_TRACE(low);
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        int pass = pipe_fds[1];
        int saved = -1;
        if (low == 0) {
            saved = dup(0);
            ASSERT_EQ(dup2(pipe_fds[1], 0), 0);
            pass = 0;
        }
        SpawnOptions o;
        o.argv = {"/bin/sh", "-c", "echo passed >&3; [ ! -e /proc/$$/fd/" + std::to_string(stray) + " ] || exit 2"};
        o.pass_fd = pass;
        ExitResult r = RunAndWait(o, milliseconds(20000));
        if (saved >= 0) {
            dup2(saved, 0);
            close(saved);
        }
        close(pipe_fds[1]);
        char buffer[32] = {};
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer - 1);
        close(pipe_fds[0]);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "passed\n");
    }
    close(stray);

    SpawnOptions both;
    both.argv = {"/bin/true"};
    both.pass_fd = 1;
    both.exec_fd = 1;
    int error = 0;
    EXPECT_EQ(Spawn(both, &error), -1);
    EXPECT_EQ(error, EINVAL);
}

// ---------------------------------------------------------------------------------------------

struct FdCase {
    const char* name;
    bool script;
    bool cloexec;
    bool runs;
};

TEST(RunAndWait, StartsFromAnOpenDescriptor) {
    const FdCase cases[] = {
        {"elf, close-on-exec", false, true, true},
        {"elf, inheritable", false, false, true},
        {"script, inheritable", true, false, true},
        {"script, close-on-exec", true, true, false},  // its interpreter could not open /dev/fd/N
    };
    for (const auto& c : cases) {
        orb::test::TempTree tree;
        const std::string path = tree.Path("prog");
        if (c.script) {
            tree.Write("prog", "#!/bin/sh\nexit 7\n");
            fs::permissions(path, fs::perms::owner_all);
        } else {
            fs::copy_file("/bin/sh", path);
        }
        int fd = open(path.c_str(), O_RDONLY | (c.cloexec ? O_CLOEXEC : 0));
        ASSERT_GE(fd, 0);
        // Whatever now lies at the path is not what runs: the opened file is.
        fs::remove(path);
        tree.Write("prog", "#!/bin/sh\nexit 99\n");
        fs::permissions(path, fs::perms::owner_all);

        SpawnOptions o;
        o.argv = {"prog", "-c", "exit 7"};
        o.exec_fd = fd;
        ExitResult r = RunAndWait(o, milliseconds(20000));
        close(fd);
        EXPECT_EQ(r.started, c.runs) << c.name;
        if (c.runs) {
            EXPECT_EQ(r.exit_code, 7) << c.name;
        } else {
            EXPECT_NE(r.error, 0) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST(StartDetached, ReturnsShellCodesAndLeavesNoChild) {
    orb::test::TempTree tree;
    tree.Write("plain.txt", "data");
    tree.Write("done.sh", "#!/bin/sh\necho started > \"$1\"\n");
    fs::permissions(tree.Path("done.sh"), fs::perms::owner_all);

    EXPECT_EQ(StartDetachedAsInteractiveUser({"orb-no-such-program-anywhere"}), 2);
    EXPECT_EQ(StartDetachedAsInteractiveUser({tree.Path("plain.txt")}), 5);
    EXPECT_EQ(StartDetachedAsInteractiveUser({"/bin/true"}, tree.Path("missing-dir")), 2);
    EXPECT_EQ(StartDetachedAsInteractiveUser({}), 31);

    const std::string marker = tree.Path("tmp/marker");
    ASSERT_EQ(StartDetachedAsInteractiveUser({tree.Path("done.sh"), marker}), 42);
    // The program runs on its own: it is not our child, so nothing is left to reap.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    for (int i = 0; i < 2000 && tree.Read("tmp/marker") != "started\n"; ++i)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(tree.Read("tmp/marker"), "started\n");
}

TEST(StartDetached, DropsToTheDesktopUserWithItsSession) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pw = getpwuid(65534);
    if (!pw) GTEST_SKIP() << "no user 65534";
    const std::string name = pw->pw_name, home = pw->pw_dir;
    ScopedEnv env;
    env.Set("SUDO_UID", "65534");
    env.Set("SUDO_GID", "65534");
    env.Set("PKEXEC_UID", std::nullopt);
    env.Set("DISPLAY", ":77");
    env.Set("XDG_RUNTIME_DIR", "/run/user/65534");
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/65534/bus");

    SpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              "[ \"$(id -u)\" = 65534 ] || exit 1; [ \"$(id -g)\" = 65534 ] || exit 2;"
              " [ \"$(id -G)\" = \"$(id -G " + name + ")\" ] || exit 3;"
              " [ \"$HOME\" = '" + home + "' ] && [ \"$USER\" = '" + name + "' ] && [ \"$LOGNAME\" = '" + name +
                  "' ] || exit 4;"
              " [ \"$DISPLAY\" = :77 ] && [ \"$XDG_RUNTIME_DIR\" = /run/user/65534 ] &&"
              " [ \"$DBUS_SESSION_BUS_ADDRESS\" = unix:path=/run/user/65534/bus ] || exit 5"};
    o.working_dir = "/";
    o.as_interactive_user = true;
    ExitResult r = RunAndWait(o, milliseconds(20000));
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);

    // Without the flag the program keeps our identity.
    o.as_interactive_user = false;
    o.argv = {"/bin/sh", "-c", "[ \"$(id -u)\" = 0 ]"};
    EXPECT_EQ(RunAndWait(o, milliseconds(20000)).exit_code, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(FindOnPath, FindsOnlyExecutableFiles) {
    orb::test::TempTree tree;
    tree.Write("a/tool", "#!/bin/sh\n");
    fs::permissions(tree.Path("a/tool"), fs::perms::owner_read);  // not executable: skipped
    tree.Write("b/tool", "#!/bin/sh\n");
    fs::permissions(tree.Path("b/tool"), fs::perms::owner_all);
    fs::create_directories(tree.Path("a/dirtool"));
    tree.Write("c/dirtool", "#!/bin/sh\n");
    fs::permissions(tree.Path("c/dirtool"), fs::perms::owner_all);
    tree.Write("cwd/here", "#!/bin/sh\n");
    fs::permissions(tree.Path("cwd/here"), fs::perms::owner_all);

    ScopedEnv env;
    env.Set("PATH", "::" + tree.Path("a") + ":" + tree.Path("b") + "/:" + tree.Path("c"));
    const std::string old_cwd = fs::current_path();
    fs::current_path(tree.Path("cwd"));
    EXPECT_EQ(FindOnPath("tool"), tree.Path("b") + "/tool");
    EXPECT_EQ(FindOnPath("dirtool"), tree.Path("c/dirtool"));
    EXPECT_EQ(FindOnPath("here"), "");  // an empty PATH entry never means the current folder
    EXPECT_EQ(FindOnPath("missing"), "");
    EXPECT_EQ(FindOnPath(""), "");
    EXPECT_EQ(FindOnPath(tree.Path("b/tool")), tree.Path("b/tool"));
    EXPECT_EQ(FindOnPath(tree.Path("a/tool")), "");
    fs::current_path(old_cwd);
}

TEST(Processes, ExePathsAndIds) {
    EXPECT_EQ(ProcessExePath(CurrentProcessId()), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(ProcessExePath(INT_MAX), "");
    EXPECT_EQ(ProcessExePath(-5), "");

    SpawnOptions o;
    o.argv = {"sleep", "30"};
    int pid = Spawn(o);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ProcessExePath(pid), fs::canonical(FindOnPath("sleep")).string());
    std::vector<int> ids = ListProcessIds();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_NE(std::find(ids.begin(), ids.end(), CurrentProcessId()), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), pid), ids.end());
    EXPECT_TRUE(WaitFor(pid, milliseconds(1)).timed_out);
}

// The end of a child seen without ending it: its status once it ended (a fault's signal kept),
// nothing while it still runs, and the running child left as it was.
TEST(WaitStatusWithin, GivesTheEndWithItsSignalAndLeavesARunningChildAlone) {
    const pid_t faulting = fork();
    ASSERT_GE(faulting, 0);
    if (faulting == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        _exit(0);
    }
    const std::optional<int> ended = WaitStatusWithin(faulting, std::chrono::seconds(60));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGSEGV);

    SpawnOptions o;
    o.argv = {"sleep", "30"};
    const int running = Spawn(o);
    ASSERT_GT(running, 0);
    EXPECT_FALSE(WaitStatusWithin(running, milliseconds(20)));
    EXPECT_EQ(kill(running, 0), 0) << "still running, not reaped";
    kill(running, SIGKILL);
    const std::optional<int> killed = WaitStatusWithin(running, std::chrono::seconds(60));
    ASSERT_TRUE(killed);
    EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
    EXPECT_FALSE(WaitStatusWithin(running, milliseconds(1))) << "reaped once";
}

}  // namespace
