// The main loop of the toolkit: the GLib main context of the main thread. Posted window
// messages, timers, channel records and native events all run there, in the order posted.
#pragma once
#include <functional>

namespace orb::ui {

// Remembers the calling thread as the main (UI) thread. Called once at start, before any
// window exists (startup and tests; the first window creation does it too).
void InitMainThread();
bool IsMainThread();

// Runs the main loop until QuitMessageLoop (from any thread). Nested modal loops run inside it.
void RunMessageLoop();
void QuitMessageLoop();

// A termination request (SIGTERM, SIGINT; main context): every modal loop ends, innermost
// first, its box closing with code 8 as its close button would, and boxes opened afterwards
// answer 8 at once; then the termination handler runs (none set: QuitMessageLoop).
void RequestTermination();
bool TerminationRequested();
// The main window's orderly close; an empty function restores the default.
void SetTerminationHandler(std::function<void()> handler);
// Modal loops register how they end while they run (a stack; Pop with the id Push returned).
int PushModalTerminator(std::function<void()> end);
void PopModalTerminator(int id);

// Queues fn to run on the main context (any thread); runs in posting order.
void InvokeOnMain(std::function<void()> fn);
// Runs fn on the main context and waits for it; on the main thread it runs at once.
void InvokeOnMainAndWait(const std::function<void()>& fn);

// Runs pending main-context work without blocking until none is left (tests).
void DrainPendingEvents();
// Iterates the main context until pred() holds or timeout_ms pass; true when it held (tests).
bool RunUntil(const std::function<bool()>& pred, int timeout_ms);

}  // namespace orb::ui
