// The installer's crash handler. Armed at startup, it catches the fatal fault of any thread once:
// it locates the faulting code (module and section), hands the crash to the product's steps
// (crash record and "closetype" 5 in the install track report, the report when one is due, the
// downloader_crash event), writes a minidump next to the executable, and lets the process end by
// the fault's signal. Nothing is shown and the handler logs nothing; every step is best effort.
//
// The exception address is the faulting instruction for every signal (for a jump to an unmapped
// address that is the jump's target); a bad data address of SIGSEGV or SIGBUS is kept in the
// dump's exception record.
#pragma once
#include <cstdint>
#include <string>

#include "platform/crash_signals.h"

namespace orb {

// What the handler found about one crash.
struct CrashFacts {
    std::uint32_t code = 0;         // the signal number
    std::uint64_t address = 0;      // the faulting instruction
    std::uint32_t offset = 0;       // within the section; 0 when not found
    std::string module_path = "-";  // the module holding the address; "-" when none
    std::string section = "-";      // that module's section holding it; "-" when none
};

// The product's part of the sequence, registered at startup by the layers above the shell. A
// step left empty is skipped.
struct CrashSteps {
    void (*record)(const CrashFacts&) = nullptr;        // crash record and "closetype" 5
    bool (*collect_task_report)() = nullptr;            // end-of-run summary: true when a report is due
    void (*send_track_report)() = nullptr;              // the install track report
    void (*report_event)(const CrashFacts&) = nullptr;  // the downloader_crash event, delivered
};
void SetCrashSteps(const CrashSteps& steps);

// Arms the handler for the process; false when the signal handlers could not be installed.
bool InstallCrashHandler();

// The crash facts of a fault at the address.
CrashFacts LocateCrash(std::uint32_t code, std::uint64_t address);
// The address as "0x%08X": upper-case hexadecimal, at least eight digits.
std::string CrashAddressText(std::uint64_t address);
// The running executable's path + ".dmp"; empty when the executable's path cannot be read.
std::string CrashDumpPath();

// The sequence for one fault, in order: locate, record, track report when due, event, then the
// dump written to dump_path (none when it is empty).
void RunCrashSequence(const platform::FaultInfo& fault, const std::string& dump_path);
// The handler's callback: RunCrashSequence with CrashDumpPath(). It returns to let the process
// end by the signal.
void OnUnhandledException(const platform::FaultInfo& fault);

}  // namespace orb
