// The orchestrator: the process-wide object that holds the startup state, the product record and
// the run configuration, and (later) the task table and the download engine.
#pragma once
#include <mutex>
#include <string>

#include "config/product_config.h"
#include "config/run_config.h"

namespace orb {

// Values the startup sequence sets for every other part to read.
struct StartupState {
    bool ForkMode = false;      // this instance only installs dependents for a host instance
    std::string HostVersion;    // version handed over by the host instance (fork mode)
    unsigned HostHwnd = 0;      // the host instance's main window id (fork mode), 0 when none
    unsigned MainHwnd = 0;      // this instance's main window id once created
};

class OrbMgr {
public:
    static OrbMgr& Instance();

    StartupState& Startup() { return startup_; }
    ProductConfig& Product() { return product_; }
    RunConfig& Run() { return run_; }

    // The startup steps that fill the records.
    bool LoadLocalXml();
    void ReadRunConfig();
    // Written once per run when the downloads start; never in fork mode.
    bool WriteRunConfig();

    // A fresh orchestrator (tests).
    void ResetForTest();

private:
    OrbMgr();
    void InitDefaults();

    StartupState startup_;
    ProductConfig product_;
    RunConfig run_;
};

}  // namespace orb
