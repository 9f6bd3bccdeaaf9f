// One thread that makes the positioned writes of the range workers of one file. A worker hands
// over a filled staging block and goes on receiving into its other buffer; the file's writes
// then come from one thread, one after the other, so that the workers never queue on the
// file's own lock inside the kernel.
//
//   auto writer = std::make_shared<CBlockWriter>();   // the thread starts with the first job
//   writer->Post([...] { ... write, report ... });      // jobs run in the order posted
//   writer.reset();                                    // the last owner's release runs what is
//                                                      // queued, then ends the thread
#pragma once
#include <condition_variable>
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

    // Queues a job for the writer's thread (any thread may call). False, with the job not
    // queued, when the thread could not be started or the writer is closing.
    bool Post(std::function<void()> job);

private:
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_closing = false;
    bool m_started = false;
    orb::platform::Thread m_thread;
};

}  // namespace ns_LUX
