// The product's steps of the crash sequence (see app/crash_handler.h), registered at startup.
#pragma once
#include <string>

#include "app/crash_handler.h"

namespace orb {

// Crash record and "closetype" 5 in the install track report; the end-of-run summary deciding
// whether the report is due; the report; the downloader_crash event, given the reporter's stop
// time to reach the analytics service before the process ends.
CrashSteps ProductCrashSteps();

// The window process's own handler. That process holds no track report, reporter or dump folder
// of the run: its handler locates the fault in its own memory, builds the dump in memory and
// hands both to the broker over the channel (channel_fd), then lets the process end by the
// signal. False when the handlers could not be installed.
bool InstallWindowCrashHandler(int channel_fd);
// The channel is about to close: a crash from now on reports nothing (its number may be reused).
void ForgetWindowCrashChannel();

// The broker's steps for a crash of its window process, as the window's handler reported it or
// as its end by a fault signal shows it: the crash record and "closetype" 5 first; then, once the
// caller sent the report when due, the downloader_crash event and the dump (when one arrived)
// written where a crash of this process writes its own, with the desktop user's rights only.
void RecordWindowCrash(const CrashFacts& facts);
void ReportWindowCrash(const CrashFacts& facts, const std::string& dump);

}  // namespace orb
