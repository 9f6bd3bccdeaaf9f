// What the orchestrator tells the main window. The calls come on the orchestrator's threads (the
// download engine's threads for OnFinished and OnProgress, the install thread for OnInstall); the
// window turns them into work on its own thread and touches no control here.
#pragma once
#include <cstdint>

#include "install/download_task.h"

namespace orb {

class OrbNotifyHandler {
public:
    virtual ~OrbNotifyHandler() = default;
    // A download ended: 0 success, otherwise the engine's result code. A failed optional
    // dependent is reported with 0. task is a copy of the table entry taken at that moment; the
    // attempt counters are changed through OrbMgr (CountDownAttempt, CountInstallAttempt).
    virtual void OnFinished(const DownloadTask& task, std::int32_t result) = 0;
    // Sums over the whole table after every progress notice and every finished download.
    virtual void OnProgress(std::int64_t total, std::int64_t downloaded, std::int32_t task_count,
                            std::int32_t active_count) = 0;
    // An installer run ended: 0 success, otherwise the installer's exit code.
    virtual void OnInstall(const DownloadTask& task, std::int32_t code) = 0;
};

}  // namespace orb
