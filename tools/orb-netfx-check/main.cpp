// orb-netfx-check: answers whether the framework runtime the product needs is usable here.
//
// Exit code 0 exactly when the Mono runtime is on PATH and starts ("mono --version"), and, for
// one of the runtime versions its configuration allows, every required framework library is
// present; 1 otherwise. The configuration is the file next to the program named after it plus
// ".config" (without that file every known runtime version is allowed). Prints one line per
// library. Machine folders are looked up under ORB_SYSROOT when that is set.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tools/orb-netfx-check/runtime_probe.h"

namespace {

constexpr std::chrono::milliseconds kMonoStartLimit{10000};

bool MonoStarts(const std::string& mono) {
    orb::platform::SpawnOptions spawn;
    spawn.argv = {mono, "--version"};
    orb::platform::ExitResult r = orb::platform::RunAndWait(spawn, kMonoStartLimit);
    return r.started && !r.timed_out && r.exit_code == 0;
}

}  // namespace

int main() {
    std::string mono = orb::platform::FindOnPath("mono");
    if (mono.empty()) {
        std::printf("runtime: mono not found on PATH\n");
        return 1;
    }
    if (!MonoStarts(mono)) {
        std::printf("runtime: %s does not start\n", mono.c_str());
        return 1;
    }
    std::printf("runtime: %s\n", mono.c_str());

    std::vector<orb::netfx::RuntimeLayout> runtimes = orb::netfx::KnownRuntimes();
    std::string config_path = orb::platform::ExePath() + ".config";
    if (orb::platform::PathExists(config_path)) {
        auto text = orb::platform::ReadFile(config_path);
        auto allowed = text ? orb::netfx::RuntimesFromConfig(*text) : std::nullopt;
        if (!allowed) {
            std::printf("configuration: %s cannot be read\n", config_path.c_str());
            return 1;
        }
        runtimes = *allowed;
    }

    std::vector<std::string> roots = orb::netfx::MonoLibraryRoots(mono);
    for (const auto& runtime : runtimes) {
        bool complete = true;
        for (const auto& library : orb::netfx::RequiredLibraries()) {
            std::string found = orb::netfx::FindLibrary(library, runtime, roots);
            std::printf("%s %s: %s\n", runtime.version.c_str(), library.c_str(), found.empty() ? "missing" : found.c_str());
            complete = complete && !found.empty();
        }
        if (complete) {
            std::printf("framework: usable with runtime %s\n", runtime.version.c_str());
            return 0;
        }
    }
    std::printf("framework: not usable\n");
    return 1;
}
