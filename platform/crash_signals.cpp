#include "platform/crash_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace orb::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kGuardBytes = 4096;
constexpr std::size_t kWatcherStackBytes = 64u << 10;

std::atomic<FaultCallback> g_callback{nullptr};
std::atomic<bool> g_installed{false};
std::atomic<int> g_handling_thread{0};  // kernel id of the thread handling a fault
std::atomic<unsigned> g_limit_seconds{kFaultHandlingLimitSeconds};
// The faulting thread writes the signal number here to start the watcher's clock.
int g_watch_pipe[2] = {-1, -1};

int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

// Sends the signal to the calling thread only.
void SignalThisThread(int sig) { ::syscall(SYS_tgkill, ::getpid(), ThreadId(), sig); }

void ResetToDefault() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals) ::sigaction(s, &sa, nullptr);
}

std::uintptr_t InstructionOf(const ucontext_t* uc) {
    if (uc == nullptr) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
#error "the instruction pointer of this architecture's signal context is not known here"
#endif
}

// Waits for a fault, then gives its handler the time limit. When the handler has not ended the
// process by then, the watcher puts the default actions back and raises the same signal on
// itself, which ends the process.
void* Watch(void*) {
    sigset_t mask;
    sigfillset(&mask);
    for (int s : kFatalSignals) sigdelset(&mask, s);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    unsigned char sig = 0;
    for (;;) {
        const ssize_t n = ::read(g_watch_pipe[0], &sig, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return nullptr;
    }
    timespec left = {static_cast<time_t>(g_limit_seconds.load()), 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ResetToDefault();
    SignalThisThread(sig);
    ::_exit(128 + sig);  // not reached: the default action of every fatal signal ends the process
}

void StartWatcher() {
    if (::pipe2(g_watch_pipe, O_CLOEXEC) != 0) {
        g_watch_pipe[0] = g_watch_pipe[1] = -1;
        return;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kWatcherStackBytes);
    pthread_t watcher;
    if (pthread_create(&watcher, &attr, Watch, nullptr) != 0) {
        ::close(g_watch_pipe[0]);
        ::close(g_watch_pipe[1]);
        g_watch_pipe[0] = g_watch_pipe[1] = -1;
    }
    pthread_attr_destroy(&attr);
}

void OnFatalSignal(int sig, siginfo_t* info, void* raw_context) {
    const int self = ThreadId();
    int handling = 0;
    if (!g_handling_thread.compare_exchange_strong(handling, self)) {
        if (handling == self) {
            // A fault inside the handler is not handled again: it ends the process.
            ResetToDefault();
            SignalThisThread(sig);
            return;
        }
        // Another thread is handling its fault; it ends the process.
        for (;;) ::pause();
    }
    if (g_watch_pipe[1] >= 0) {
        const unsigned char s = static_cast<unsigned char>(sig);
        [[maybe_unused]] const ssize_t n = ::write(g_watch_pipe[1], &s, 1);
    }
    const auto* context = static_cast<const ucontext_t*>(raw_context);
    FaultInfo fault;
    fault.signal = sig;
    fault.code = info != nullptr ? info->si_code : 0;
    fault.fault_address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    fault.instruction = InstructionOf(context);
    fault.thread_id = self;
    fault.context = context;
    if (FaultCallback callback = g_callback.load()) callback(fault);
    // Blocked while the handler runs: delivered with the default action as it returns, also for
    // a signal that was sent rather than caused by an instruction.
    ResetToDefault();
    SignalThisThread(sig);
}

// Maps an alternate stack below a guard page and makes it the calling thread's. A stack the
// thread has already that is large enough is kept (nullptr); a smaller one (a sanitizer's own) is
// replaced and handed back in previous, to be put back when ours goes.
void* ArmCurrentThread(std::size_t& length, stack_t& previous) {
    previous = {};
    previous.ss_flags = SS_DISABLE;
    stack_t current = {};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        if (current.ss_size >= kSignalStackBytes || (current.ss_flags & SS_ONSTACK) != 0) return nullptr;
        previous = current;
    }
    length = kSignalStackBytes + kGuardBytes;
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    ::mprotect(memory, kGuardBytes, PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(memory) + kGuardBytes;
    stack.ss_size = kSignalStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, length);
        return nullptr;
    }
    return memory;
}

}  // namespace

bool InstallFatalSignalHandlers(FaultCallback callback, unsigned limit_seconds) {
    static std::once_flag watcher_once;
    g_callback.store(callback);
    g_limit_seconds.store(limit_seconds);
    std::call_once(watcher_once, StartWatcher);

    struct sigaction sa = {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals) {
        if (::sigaction(s, &sa, nullptr) != 0) return false;
    }
    g_installed.store(true);
    // The installing thread (the main thread) keeps its stack until the process ends.
    std::size_t length = 0;
    stack_t previous;
    ArmCurrentThread(length, previous);
    return true;
}

bool FatalSignalHandlersInstalled() { return g_installed.load(); }

bool IsFaultSignal(int sig) {
    for (int s : kFatalSignals)
        if (s == sig) return true;
    return false;
}

ScopedSignalStack::ScopedSignalStack() {
    if (g_installed.load()) memory_ = ArmCurrentThread(length_, previous_);
}

ScopedSignalStack::~ScopedSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    const stack_t& back = (previous_.ss_flags & SS_DISABLE) == 0 ? previous_ : off;
    if (::sigaltstack(&back, nullptr) == 0) ::munmap(memory_, length_);
}

}  // namespace orb::platform
