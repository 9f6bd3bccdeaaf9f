// The fatal-signal handlers, each fault in a child process of its own: which faults are caught,
// what the callback is told, on which stack it runs, that it runs once, and that the process
// then ends by the fault's signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash_signals.h"
#include "platform/thread.h"
#include "tests/support/temp_tree.h"

namespace orb::platform {
namespace {

int g_report_fd = -1;    // the child's reports go to the parent through this pipe
int g_handshake[2];      // a second faulting thread tells the first callback it is about to fault

void Say(const char* text) {
    [[maybe_unused]] ssize_t n = write(g_report_fd, text, std::strlen(text));
}

// The facts of the fault as one line, and whether the callback runs on an alternate stack.
void Report(const FaultInfo& f) {
    stack_t ss{};
    sigaltstack(nullptr, &ss);
    char line[256];
    std::snprintf(line, sizeof line, "signal=%d code=%d addr=%lx ip=%lx tid=%d pid=%d alt=%d ctx=%d\n", f.signal,
                  f.code, static_cast<unsigned long>(f.fault_address), static_cast<unsigned long>(f.instruction),
                  f.thread_id, static_cast<int>(getpid()), (ss.ss_flags & SS_ONSTACK) ? 1 : 0, f.context ? 1 : 0);
    Say(line);
}

struct Fault {
    int signal = 0, code = 0, tid = 0, pid = 0, alt = 0, ctx = 0;
    unsigned long addr = 0, ip = 0;
};

struct ChildEnd {
    bool signaled = false;
    int signal = 0;
    std::vector<std::string> lines;
    std::vector<Fault> faults;  // the report lines
};

// Runs body in a child with the handlers installed; collects its reports and how it ended.
ChildEnd RunChild(void (*body)(), FaultCallback callback = Report, unsigned limit_seconds = 60) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(pipe(g_handshake), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        g_report_fd = fds[1];
        if (!InstallFatalSignalHandlers(callback, limit_seconds)) _exit(97);
        body();
        _exit(0);  // the body did not fault
    }
    close(fds[1]);
    close(g_handshake[0]);
    close(g_handshake[1]);
    std::string all;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    ChildEnd end;
    int status = 0;
    // A guard against a child that hangs, not a measurement.
    for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child hung";
    }
    end.signaled = WIFSIGNALED(status);
    end.signal = end.signaled ? WTERMSIG(status) : -WEXITSTATUS(status);
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t eol = all.find('\n', at);
        if (eol == std::string::npos) eol = all.size();
        const std::string line = all.substr(at, eol - at);
        end.lines.push_back(line);
        Fault f;
        if (std::sscanf(line.c_str(), "signal=%d code=%d addr=%lx ip=%lx tid=%d pid=%d alt=%d ctx=%d", &f.signal,
                        &f.code, &f.addr, &f.ip, &f.tid, &f.pid, &f.alt, &f.ctx) == 8)
            end.faults.push_back(f);
        at = eol + 1;
    }
    return end;
}

void WriteThroughBadPointer() {
    volatile std::uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

void JumpToUnmapped() {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(page, 4096);
    reinterpret_cast<void (*)()>(page)();
}

// The processor's divide error, not the undefined-behaviour check of a sanitizer build.
__attribute__((no_sanitize_undefined)) void DivideByZero() {
    volatile int zero = 0;
    volatile int x = 7 / zero;
    (void)x;
}

void ReadPastTheEndOfAMappedFile() {
    const std::string path = std::string(getenv("TMPDIR")) + "/empty-mapped";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    volatile char c = *static_cast<volatile char*>(p);
    (void)c;
}

// Recurses until the stack runs out (the limit is never reached with a 256 KiB stack).
__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth > (1 << 30)) return frame[0];
    return Recurse(depth + 1) + frame[0];
}

void OverflowTheStackOfAWorker() {
    Thread worker;
    worker.Start([] { Recurse(0); }, 256 * 1024);
    worker.Join();
}

void FaultOnAWorker() {
    Thread worker;
    worker.Start([] { WriteThroughBadPointer(); }, 0);
    worker.Join();
}

void FaultOnALibraryThread() {
    std::thread t([] { WriteThroughBadPointer(); });
    t.join();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerGivesStacks = true;  // every thread has the sanitizer's alternate stack
#else
constexpr bool kSanitizerGivesStacks = false;
#endif

TEST(CrashSignals, EachFatalFaultReachesTheCallbackOnceAndEndsTheProcessByItsSignal) {
    test::TempTree tree;
    struct Case {
        const char* name;
        void (*body)();
        int signal;
        bool main_thread;
        bool alternate_stack;
    } cases[] = {
        {"write through a bad pointer", WriteThroughBadPointer, SIGSEGV, true, true},
        {"jump to an unmapped address", JumpToUnmapped, SIGSEGV, true, true},
        {"abort", [] { std::abort(); }, SIGABRT, true, true},
        {"illegal instruction", [] { __builtin_trap(); }, SIGILL, true, true},
        {"integer division by zero", DivideByZero, SIGFPE, true, true},
        {"read past the end of a mapped file", ReadPastTheEndOfAMappedFile, SIGBUS, true, true},
        {"stack overflow on a worker", OverflowTheStackOfAWorker, SIGSEGV, false, true},
        {"bad pointer on a worker", FaultOnAWorker, SIGSEGV, false, true},
        {"bad pointer on a thread a library started", FaultOnALibraryThread, SIGSEGV, false, false},
    };
    for (const Case& c : cases) {
        const ChildEnd end = RunChild(c.body);
        EXPECT_TRUE(end.signaled) << c.name << " ended with " << end.signal;
        EXPECT_EQ(end.signal, c.signal) << c.name;
        ASSERT_EQ(end.faults.size(), 1u) << c.name;
        const Fault& f = end.faults[0];
        EXPECT_EQ(f.signal, c.signal) << c.name;
        EXPECT_EQ(f.ctx, 1) << c.name;
        EXPECT_NE(f.ip, 0u) << c.name;
        EXPECT_EQ(f.tid == f.pid, c.main_thread) << c.name;
        EXPECT_EQ(f.alt, c.alternate_stack || kSanitizerGivesStacks ? 1 : 0) << c.name;
    }
}

TEST(CrashSignals, FaultAddressAndInstructionAreTold) {
    ChildEnd bad = RunChild(WriteThroughBadPointer);
    ASSERT_EQ(bad.faults.size(), 1u);
    EXPECT_EQ(bad.faults[0].addr, 16u);
    EXPECT_NE(bad.faults[0].ip, 16u) << "the instruction is in the program";
    EXPECT_EQ(bad.faults[0].code, SEGV_MAPERR);

    ChildEnd jump = RunChild(JumpToUnmapped);
    ASSERT_EQ(jump.faults.size(), 1u);
    EXPECT_EQ(jump.faults[0].ip, jump.faults[0].addr) << "the jump's target is the faulting instruction";
}

void ReportThenFault(const FaultInfo& f) {
    Report(f);
    WriteThroughBadPointer();
}

void ReportThenHang(const FaultInfo& f) {
    Report(f);
    for (;;) pause();
}

// While the first fault is handled, a second thread aborts.
void ReportWhileAnotherThreadFaults(const FaultInfo& f) {
    Report(f);
    std::thread([] {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(g_handshake[1], &byte, 1);
        std::abort();
    }).detach();
    char byte = 0;
    [[maybe_unused]] ssize_t n = read(g_handshake[0], &byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Say("first handler done\n");
}

TEST(CrashSignals, AFaultInsideTheCallbackIsNotHandledAgain) {
    const ChildEnd end = RunChild([] { std::abort(); }, ReportThenFault);
    EXPECT_EQ(end.faults.size(), 1u);
    EXPECT_TRUE(end.signaled);
    EXPECT_EQ(end.signal, SIGSEGV) << "the second fault ends the process";
}

TEST(CrashSignals, AHangingCallbackIsEndedWithTheSignalAfterTheLimit) {
    const ChildEnd end = RunChild(WriteThroughBadPointer, ReportThenHang, 1);
    EXPECT_EQ(end.faults.size(), 1u);
    EXPECT_TRUE(end.signaled);
    EXPECT_EQ(end.signal, SIGSEGV);
}

TEST(CrashSignals, AnotherThreadFaultingMeanwhileWaitsForTheFirst) {
    const ChildEnd end = RunChild(WriteThroughBadPointer, ReportWhileAnotherThreadFaults);
    ASSERT_EQ(end.faults.size(), 1u) << "the second fault is not handled";
    ASSERT_EQ(end.lines.size(), 2u);
    EXPECT_EQ(end.lines[1], "first handler done");
    EXPECT_TRUE(end.signaled);
    EXPECT_EQ(end.signal, SIGSEGV) << "the first fault's signal ends the process";
}

// A thread's smaller alternate stack is replaced for the scope and put back after it.
void ReplaceASmallStack() {
    std::thread([] {
        static char small[64 * 1024];
        stack_t own{};
        own.ss_sp = small;
        own.ss_size = sizeof small;
        sigaltstack(&own, nullptr);
        stack_t during{}, after{};
        {
            ScopedSignalStack scoped;
            sigaltstack(nullptr, &during);
        }
        sigaltstack(nullptr, &after);
        char line[128];
        std::snprintf(line, sizeof line, "during=%zu after=%zu same=%d\n", during.ss_size, after.ss_size,
                      after.ss_sp == small ? 1 : 0);
        Say(line);
    }).join();
}

TEST(CrashSignals, ASmallerAlternateStackIsReplacedAndPutBack) {
    const ChildEnd end = RunChild(ReplaceASmallStack);
    EXPECT_FALSE(end.signaled);
    ASSERT_EQ(end.lines.size(), 1u);
    EXPECT_EQ(end.lines[0], "during=" + std::to_string(kSignalStackBytes) + " after=65536 same=1");
}

TEST(CrashSignals, ThreadsGetNoAlternateStackWithoutTheHandlers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer gives every thread an alternate stack of its own";
#endif
    ASSERT_FALSE(FatalSignalHandlersInstalled());
    int flags = 0;
    Thread worker;
    worker.Start([&flags] {
        stack_t ss{};
        sigaltstack(nullptr, &ss);
        flags = ss.ss_flags;
    }, 0);
    worker.Join();
    EXPECT_TRUE(flags & SS_DISABLE);
}

}  // namespace
}  // namespace orb::platform
