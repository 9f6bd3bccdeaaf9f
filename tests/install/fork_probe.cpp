// A host instance in a program of its own, so that the running file can be deleted and replaced
// under it. Started with "OnlyForkInstallDependent=1" (as the fork instance) it writes
// "original" to $FORK_PROBE_MARKER. Otherwise it prints "ready", waits for a line on stdin,
// starts the fork instance of a host with a fork dependent, and prints "started".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "install/orb_mgr.h"
#include "install/prerequisites.h"
#include "platform/files.h"
#include "platform/self_exec.h"
#include "tests/install/fake_engine.h"

int main(int argc, char** argv) {
    orb::platform::OpenOwnExecutable();
    if (argc > 1 && std::string(argv[1]) == "OnlyForkInstallDependent=1") {
        const char* marker = std::getenv("FORK_PROBE_MARKER");
        return marker && orb::platform::WriteFileReplace(marker, "original\n") ? 0 : 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);

    orb::OrbMgr mgr(std::make_unique<orb::test::FakeEngine>());
    mgr.Run().SelectLang = "English";
    mgr.Run().AgreeExtInstall = "1";
    mgr.Product().ProductID = "1234";
    mgr.Product().Downurl_x64.Url_Down = mgr.Product().Downurl.Url_Down = "http://dl.test/product";
    orb::DependentItem d;
    d.ProductID = "10819";
    d.Url_Down = d.Url_Downx64 = "http://dl.test/tev";
    d.ForkInstall = "1";
    mgr.Product().dependents = {d};
    mgr.SetPrerequisiteSteps(orb::StandardPrerequisiteSteps());
    mgr.BuildProductAndDepentTask();
    std::printf(mgr.ForkInstallDependents() ? "started\n" : "not started\n");
    return 0;
}
