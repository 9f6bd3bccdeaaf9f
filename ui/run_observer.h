// What a listener without a screen (the silent mode) hears of a run of the main window: the
// numbers the download page shows each second, and the end of the run.
//
// Calls come on the UI thread. A listener must not call back into the window from them.
#pragma once
#include <cstdint>

namespace orb::ui {

struct RunProgress {
    int shown_percent = 0;        // this tick's percent (1..100)
    int bar_percent = 0;          // the bar: the highest percent shown so far
    std::int64_t total_bytes = 0;
    std::int64_t done_bytes = 0;
    int remaining_seconds = 0;
    bool waiting_for_host = false;  // no byte for ten seconds: the remaining time means nothing
};

struct RunResult {
    bool success = false;         // every install task succeeded
    std::int32_t task_id = 0;     // the failing task (0 on success)
    std::int32_t download_code = 0;  // its engine result when its download failed
    std::int32_t install_code = 0;   // its installer's exit code when its install failed
    std::int32_t close_type = -1;    // the close type the window ended with (-1: not yet closed)
};

class IRunObserver {
  public:
    virtual ~IRunObserver() = default;
    // Every progress tick (once a second while the download page runs).
    virtual void OnRunProgress(const RunProgress& progress) = 0;
    // Once: the finish page (success) or the final failure was reached.
    virtual void OnRunResult(const RunResult& result) = 0;
    // Once: the window handled WMU_EXIT; the message loop ends next.
    virtual void OnRunClosed(std::int32_t close_type) = 0;
};

}  // namespace orb::ui
