// The positioned writes of the range workers of one file, made one at a time. Writes to one
// file queue on that file's lock inside the kernel anyway, and threads that meet there spin on
// it; so the writes of one file never overlap. A worker hands over a filled staging block and
// goes on receiving into its other buffer. When no write is being made, the worker that hands
// a block over writes it at once on its own thread, together with the blocks that were waiting
// then; otherwise the block waits for the writer's own thread, so that no worker is held up
// by another's writes.
//
//   auto writer = std::make_shared<CBlockWriter>();   // its thread starts when a job first waits
//   writer->Post([...] { ... write, report ... });      // the jobs of one caller run in the order
//                                                      // posted, never two jobs at once
//   writer.reset();                                    // the last owner's release runs what is
//                                                      // queued, then ends the thread
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/thread.h"

namespace ns_LUX {

class CBlockWriter {
public:
    CBlockWriter() = default;
    ~CBlockWriter();
    CBlockWriter(const CBlockWriter&) = delete;
    CBlockWriter& operator=(const CBlockWriter&) = delete;

    // Runs the job now on the caller's thread when no job is running, else queues it for the
    // writer's thread (any thread may call). False, with the job not run, when it would have
    // to wait and the thread could not be started, or when the writer is closing.
    bool Post(std::function<void()> job);

    // Jobs run on the caller's thread so far, and jobs the writer's thread ran (for tests and
    // benchmarks; safe from any thread).
    std::size_t RunByCallers() const;
    std::size_t RunByThread() const;

private:
    void Run();

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_writing = false;  // a job is running, on the writer's thread or a caller's
    bool m_closing = false;
    bool m_started = false;
    std::size_t m_byCallers = 0;
    std::size_t m_byThread = 0;
    orb::platform::Thread m_thread;
};

}  // namespace ns_LUX
