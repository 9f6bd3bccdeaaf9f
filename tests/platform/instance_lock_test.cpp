#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using orb::platform::InstanceLock;
using Result = InstanceLock::Result;

// What Acquire answers in another process (the lock is per process, so a fork is the second
// instance).
Result AcquireInChild(const std::string& name) {
    pid_t pid = fork();
    if (pid == 0) {
        InstanceLock lock;
        _exit(static_cast<int>(lock.Acquire(name)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? static_cast<Result>(WEXITSTATUS(status)) : Result::Error;
}

TEST(InstanceLock, PathIsSanitisedUnderTheLockFolder) {
    orb::test::TempTree tree;
    const std::string dir = tree.Path("sysroot/run/lock/");
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"Kestrelvane_orb", "orb-Kestrelvane_orb.lock"},
        {"Kestrelvane Suite_orb_fork", "orb-Kestrelvane_Suite_orb_fork.lock"},
        {"../../etc/passwd", "orb-.._.._etc_passwd.lock"},
        {"a.b-c_D9", "orb-a.b-c_D9.lock"},
        {"caf\xc3\xa9", "orb-caf__.lock"},  // every byte outside the set becomes "_"
        {"", "orb-.lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(InstanceLock::LockPath(c.name), dir + c.file) << c.name;
}

TEST(InstanceLock, SecondInstanceIsRefusedWhileTheFirstHolds) {
    orb::test::TempTree tree;
    InstanceLock first;
    ASSERT_EQ(first.Acquire("Kestrelvane_orb"), Result::Acquired);
    struct stat st {};
    ASSERT_EQ(stat(tree.Path("sysroot/run/lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    EXPECT_EQ(AcquireInChild("Kestrelvane_orb"), Result::AlreadyHeld);
    InstanceLock second;  // a second open of the same file in this process is refused as well
    EXPECT_EQ(second.Acquire("Kestrelvane_orb"), Result::AlreadyHeld);
    // Other names (the fork instance, another product) are independent.
    EXPECT_EQ(AcquireInChild("Kestrelvane_orb_fork"), Result::Acquired);
    EXPECT_EQ(AcquireInChild("Other_orb"), Result::Acquired);

    first.Release();
    EXPECT_EQ(AcquireInChild("Kestrelvane_orb"), Result::Acquired);
    EXPECT_EQ(second.Acquire("Kestrelvane_orb"), Result::Acquired);
}

TEST(InstanceLock, KilledHolderNeverBlocksTheNextStart) {
    orb::test::TempTree tree;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        InstanceLock lock;
        char c = lock.Acquire("Crashy_orb") == Result::Acquired ? 'y' : 'n';
        lock.PublishWindowId(0xBEEF);
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');

    InstanceLock lock;
    EXPECT_EQ(lock.Acquire("Crashy_orb"), Result::AlreadyHeld);
    EXPECT_EQ(InstanceLock::ReadWindowId("Crashy_orb"), 0xBEEFu);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(lock.Acquire("Crashy_orb"), Result::Acquired);
    // The dead holder's window id is not the new holder's.
    EXPECT_EQ(InstanceLock::ReadWindowId("Crashy_orb"), 0u);
}

TEST(InstanceLock, PublishesAndClearsTheWindowId) {
    orb::test::TempTree tree;
    EXPECT_EQ(InstanceLock::ReadWindowId("Win_orb"), 0u);  // no file at all
    InstanceLock lock;
    ASSERT_EQ(lock.Acquire("Win_orb"), Result::Acquired);
    EXPECT_EQ(InstanceLock::ReadWindowId("Win_orb"), 0u);
    lock.PublishWindowId(0xFFFFFFFFu);
    lock.PublishWindowId(0x1A2B);  // a shorter id replaces the longer one completely
    EXPECT_EQ(tree.Read("sysroot/run/lock/orb-Win_orb.lock"), "1A2B");
    EXPECT_EQ(InstanceLock::ReadWindowId("Win_orb"), 0x1A2Bu);
    lock.Release();
    EXPECT_EQ(InstanceLock::ReadWindowId("Win_orb"), 0u);

    InstanceLock idle;  // not holding: nothing is written
    idle.PublishWindowId(0x99);
    EXPECT_EQ(InstanceLock::ReadWindowId("Win_orb"), 0u);
}

TEST(InstanceLock, ReadWindowIdIgnoresGarbage) {
    orb::test::TempTree tree;
    for (const char* text : {"zz", "-1", "123456789A", ""}) {
        tree.Write("sysroot/run/lock/orb-G_orb.lock", text);
        EXPECT_EQ(InstanceLock::ReadWindowId("G_orb"), 0u) << text;
    }
}

TEST(InstanceLock, PlantedNamesAreNotFollowed) {
    orb::test::TempTree tree;
    tree.Write("victim", "precious");
    fs::create_directories(tree.Path("sysroot/run/lock"));
    fs::create_symlink(tree.Path("victim"), tree.Path("sysroot/run/lock/orb-Link_orb.lock"));
    fs::create_hard_link(tree.Path("victim"), tree.Path("sysroot/run/lock/orb-Hard_orb.lock"));
    for (const char* name : {"Link_orb", "Hard_orb"}) {
        InstanceLock lock;
        EXPECT_EQ(lock.Acquire(name), Result::Error) << name;
        lock.PublishWindowId(0x1234);
        lock.Release();
    }
    EXPECT_EQ(tree.Read("victim"), "precious");
}

TEST(InstanceLock, ErrorsCarryTheirCause) {
    orb::test::TempTree tree;
    InstanceLock lock;
    // The lock file's name is taken by a link: it is never followed.
    fs::create_directories(tree.Path("sysroot/run/lock"));
    fs::create_symlink(tree.Path("elsewhere"), InstanceLock::LockPath("Linked_orb"));
    EXPECT_EQ(lock.Acquire("Linked_orb"), Result::Error);
    EXPECT_EQ(lock.LastError(), ELOOP);
    // A second name for the lock file makes it unusable.
    tree.Write("other.lock", "");
    fs::create_hard_link(tree.Path("other.lock"), InstanceLock::LockPath("Twice_orb"));
    EXPECT_EQ(lock.Acquire("Twice_orb"), Result::Error);
    EXPECT_EQ(lock.LastError(), EINVAL);
    EXPECT_EQ(lock.Acquire("Fine_orb"), Result::Acquired);
    EXPECT_EQ(lock.LastError(), 0);
    lock.Release();
    // The lock folder cannot be made: a file stands where it should be.
    fs::remove_all(tree.Path("sysroot/run/lock"));
    tree.Write("sysroot/run/lock", "");
    EXPECT_EQ(lock.Acquire("Any_orb"), Result::Error);
    EXPECT_NE(lock.LastError(), 0);
}

}  // namespace
