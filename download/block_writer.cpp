#include "download/block_writer.h"

#include <utility>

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
    if (started) m_thread.Join();
}

bool CBlockWriter::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_closing) return false;
    if (!m_started) {
        if (!m_thread.Start([this] { Run(); }, kWriterStackBytes)) return false;
        m_started = true;
    }
    m_jobs.push_back(std::move(job));
    m_wake.notify_one();
    return true;
}

void CBlockWriter::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_closing || !m_jobs.empty(); });
        if (m_jobs.empty()) return;  // closing, and nothing left to write
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace ns_LUX
