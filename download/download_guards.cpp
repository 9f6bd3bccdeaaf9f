// The two ends of a task that no further attempt can mend: a proxy that refuses the
// credentials, and a host that sends nothing for the stall deadline.
#include "app/log.h"
#include "download/download_http.h"
#include "download/download_manager.h"

namespace ns_LUX {

void CDownloadManager::AbortConnections() {
    std::vector<std::shared_ptr<CDownloadHttp>> all;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        all = m_workers;
        all.push_back(m_pProbe);
    }
    for (const auto& worker : all)
        if (worker) StopWorker(*worker);
}

bool CDownloadManager::MetProxyAuthRefusal() const {
    std::lock_guard<std::mutex> lock(m_workersLock);
    if (m_pProbe && m_pProbe->ProxyAuthRefused()) return true;
    for (const auto& worker : m_workers)
        if (worker && worker->ProxyAuthRefused()) return true;
    return false;
}

int CDownloadManager::NameUnmendableFailure(int result) const {
    if (result == kTaskOk || result == kTaskCancelled) return result;
    if (MetProxyAuthRefusal()) {
        ORB_LOG_ERROR("download failed, proxy authentication refused, result=[%d] becomes [%d].", result,
                      static_cast<int>(kTaskProxyAuth));
        return kTaskProxyAuth;
    }
    if (m_stall.Stalled()) {
        ORB_LOG_ERROR("download failed, no data from the download host, result=[%d] becomes [%d].", result,
                      static_cast<int>(kTaskStalled));
        return kTaskStalled;
    }
    return result;
}

}  // namespace ns_LUX
