/*
 * Runs posted jobs one at a time, on the posting thread when nothing is running and on a lazily
 * started thread otherwise. m_writing marks whoever is running jobs; it changes only under m_lock,
 * while the jobs themselves run with the lock released so that others can queue.
 */
#include "download/block_writer.h"

#include <utility>
#include <vector>

namespace ns_LUX {

namespace {
constexpr std::size_t kWriterStackBytes = 256 * 1024;
}

CBlockWriter::~CBlockWriter() {
    bool started;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closing = true;
        started = m_started;
    }
    m_wake.notify_all();
    // Joined without holding m_lock, which Run needs to drain the queue and return.
    if (started) m_thread.Join();
}

bool CBlockWriter::Post(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closing) return false;
    if (!m_writing) {
        // Nobody writes: this caller does, its own job and the ones waiting now (each caller
        // has at most one waiting, so this is a bounded amount of work).
        std::vector<std::function<void()>> batch;
        batch.reserve(m_jobs.size() + 1);
        // Waiting jobs go ahead of the new one, which keeps each caller's jobs in posting order.
        for (auto& waiting : m_jobs) batch.push_back(std::move(waiting));
        m_jobs.clear();
        batch.push_back(std::move(job));
        m_writing = true;
        lock.unlock();
        for (auto& next : batch) next();
        lock.lock();
        m_writing = false;
        m_byCallers += batch.size();
        // Jobs queued during the batch could not wake the thread for good, as its condition also
        // requires m_writing to be false, so it is notified again.
        if (!m_jobs.empty()) m_wake.notify_one();
        return true;
    }
    if (!m_started) {
        if (!m_thread.Start([this] { Run(); }, kWriterStackBytes)) return false;
        m_started = true;
    }
    m_jobs.push_back(std::move(job));
    m_wake.notify_one();
    return true;
}

std::size_t CBlockWriter::RunByCallers() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_byCallers;
}

std::size_t CBlockWriter::RunByThread() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_byThread;
}

void CBlockWriter::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // Closing alone does not end the loop: queued jobs are run first.
        m_wake.wait(lock, [this] { return (!m_writing && !m_jobs.empty()) || (m_closing && m_jobs.empty()); });
        if (m_jobs.empty()) return;  // closing, and nothing left to write
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_writing = true;
        lock.unlock();
        job();
        lock.lock();
        m_writing = false;
        ++m_byThread;
    }
}

}  // namespace ns_LUX
