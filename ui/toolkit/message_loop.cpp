#include "ui/toolkit/message_loop.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orb::ui {
namespace {

std::atomic<std::thread::id> g_main_thread{};
GMainLoop* g_loop = nullptr;

gboolean RunQueued(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void DeleteQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Main thread only.
bool g_terminating = false;
std::function<void()> g_termination_handler;
std::vector<std::pair<int, std::function<void()>>> g_modal_terminators;
int g_next_terminator = 0;

}  // namespace

void RequestTermination() {
    g_terminating = true;
    // Innermost first; each end may pop its own entry (the box's loop returns later).
    while (!g_modal_terminators.empty()) {
        auto [id, end] = g_modal_terminators.back();
        PopModalTerminator(id);
        end();
    }
    if (g_termination_handler) g_termination_handler();
    else QuitMessageLoop();
}

bool TerminationRequested() { return g_terminating; }

void SetTerminationHandler(std::function<void()> handler) { g_termination_handler = std::move(handler); }

int PushModalTerminator(std::function<void()> end) {
    g_modal_terminators.emplace_back(++g_next_terminator, std::move(end));
    return g_next_terminator;
}

void PopModalTerminator(int id) {
    for (auto it = g_modal_terminators.begin(); it != g_modal_terminators.end(); ++it) {
        if (it->first == id) {
            g_modal_terminators.erase(it);
            return;
        }
    }
}

void InitMainThread() {
    std::thread::id none{};
    g_main_thread.compare_exchange_strong(none, std::this_thread::get_id());
}

bool IsMainThread() { return g_main_thread.load() == std::this_thread::get_id(); }

void RunMessageLoop() {
    InitMainThread();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GMainLoop* outer = g_loop;
    g_loop = loop;
    g_main_loop_run(loop);
    g_loop = outer;
    g_main_loop_unref(loop);
}

void QuitMessageLoop() {
    // Runs on the main context so that a quit from another thread meets the running loop.
    InvokeOnMain([] {
        if (g_loop) g_main_loop_quit(g_loop);
    });
}

// One idle source per call, all at the default priority: GLib dispatches ready sources of one
// priority in the order they were attached, so queued work runs in posting order, and a nested
// loop (a modal box) keeps dispatching what was queued before it.
void InvokeOnMain(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, heap, DeleteQueued);
}

void InvokeOnMainAndWait(const std::function<void()>& fn) {
    if (IsMainThread()) {
        fn();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    InvokeOnMain([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

void DrainPendingEvents() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool RunUntil(const std::function<bool()>& pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orb::ui
