// Fatal-signal handling: the signals of a faulting program (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) are caught once, on the faulting thread and on an alternate signal stack, handed to
// one callback, and then end the process by the same signal.
//
// Alternate stacks are per thread. The thread that installs the handlers gets one, and so does
// every thread started through platform::Thread afterwards (ScopedSignalStack in its entry).
// Threads started by libraries run the handler on their own stack, which is enough for any fault
// but an overflow of that stack.
#pragma once
#include <cstddef>
#include <cstdint>

#include <signal.h>
#include <ucontext.h>

namespace orb::platform {

// What the handler captured about one fault.
struct FaultInfo {
    int signal = 0;
    int code = 0;                       // si_code
    std::uintptr_t fault_address = 0;   // si_addr: the data address of SIGSEGV and SIGBUS
    std::uintptr_t instruction = 0;     // the faulting instruction's address, from the context
    int thread_id = 0;                  // kernel id of the faulting thread
    const ucontext_t* context = nullptr;  // the interrupted thread's registers
};

using FaultCallback = void (*)(const FaultInfo&);

// Size of each alternate signal stack; the callback may do network and file work on it.
constexpr std::size_t kSignalStackBytes = 1u << 20;
// The callback has this long to finish; a handler that hangs (a lock held by the faulting code)
// is ended by a watcher thread with the same signal, so a crash never leaves the process hanging.
constexpr unsigned kFaultHandlingLimitSeconds = 60;

// Installs the handlers (replacing earlier ones) and gives the calling thread its alternate stack.
// The callback runs at most once per process, on the faulting thread: a fault inside it is not
// handled again (the default actions are put back and that fault ends the process), and another
// thread faulting meanwhile waits for the first to end the process. limit_seconds bounds the
// callback (see above). False when a handler could not be installed.
bool InstallFatalSignalHandlers(FaultCallback callback, unsigned limit_seconds = kFaultHandlingLimitSeconds);
// True once InstallFatalSignalHandlers succeeded.
bool FatalSignalHandlersInstalled();
// One of the signals the handlers catch (the signals of a faulting program).
bool IsFaultSignal(int sig);

// Gives the current thread an alternate signal stack of kSignalStackBytes for its lifetime, when
// the fatal-signal handlers are installed and the thread has no stack that large yet (a smaller
// one, such as a sanitizer's, is put back at destruction).
class ScopedSignalStack {
public:
    ScopedSignalStack();
    ~ScopedSignalStack();
    ScopedSignalStack(const ScopedSignalStack&) = delete;
    ScopedSignalStack& operator=(const ScopedSignalStack&) = delete;

private:
    void* memory_ = nullptr;
    std::size_t length_ = 0;
    stack_t previous_ = {};  // a smaller stack the thread had before, put back at the end
};

}  // namespace orb::platform
