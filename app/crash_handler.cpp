/*
 * Turns a fatal signal into a fixed series of steps: registered callbacks first, a minidump last.
 * The callbacks sit in process-wide atomics that the fault path reads without a lock.
 * SetCrashSteps has to run before InstallCrashHandler, since a fault that finds a null pointer
 * skips that step.
 */
#include "app/crash_handler.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "app/sys_folders.h"
#include "platform/minidump.h"
#include "platform/module_lookup.h"

namespace orb {
namespace {

// Set once at startup, before the handler is armed; read on the crashing thread.
std::atomic<void (*)(const CrashFacts&)> g_record{nullptr};
std::atomic<bool (*)()> g_collect{nullptr};
std::atomic<void (*)()> g_send{nullptr};
std::atomic<void (*)(const CrashFacts&)> g_event{nullptr};

}  // namespace

// The four stores are separate, so a fault arriving between them would see a mix of old and new
// steps.
void SetCrashSteps(const CrashSteps& steps) {
    g_record.store(steps.record);
    g_collect.store(steps.collect_task_report);
    g_send.store(steps.send_track_report);
    g_event.store(steps.report_event);
}

bool InstallCrashHandler() { return platform::InstallFatalSignalHandlers(OnUnhandledException); }

CrashFacts LocateCrash(std::uint32_t code, std::uint64_t address) {
    CrashFacts facts;
    facts.code = code;
    facts.address = address;
    const platform::CodeLocation where = platform::LocateAddress(static_cast<std::uintptr_t>(address));
    facts.module_path = where.module_path;
    facts.section = where.section;
    facts.offset = static_cast<std::uint32_t>(where.offset);
    return facts;
}

std::string CrashAddressText(std::uint64_t address) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes; 0x1234 gives
    // "0x00001234".
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIX64, address);
    return text;
}

std::string CrashDumpPath() {
    const std::string exe = GetExePath();
    return exe.empty() ? std::string() : exe + ".dmp";
}

void RunCrashSequence(const platform::FaultInfo& fault, const std::string& dump_path) {
    const CrashFacts facts = LocateCrash(static_cast<std::uint32_t>(fault.signal), fault.instruction);
    if (auto record = g_record.load()) record(facts);
    auto collect = g_collect.load();
    // The collect step runs even when no send step is set; without a collect step nothing is due
    // and send is skipped.
    const bool due = collect != nullptr && collect();
    auto send = g_send.load();
    if (due && send) send();
    if (auto event = g_event.load()) event(facts);
    if (!dump_path.empty()) platform::WriteMinidumpFile(dump_path, fault);
}

void OnUnhandledException(const platform::FaultInfo& fault) { RunCrashSequence(fault, CrashDumpPath()); }

}  // namespace orb
