// The product's steps of the crash sequence (see app/crash_handler.h), registered at startup.
#pragma once
#include "app/crash_handler.h"

namespace orb {

// Crash record and "closetype" 5 in the install track report; the end-of-run summary deciding
// whether the report is due; the report; the downloader_crash event, given the reporter's stop
// time to reach the analytics service before the process ends.
CrashSteps ProductCrashSteps();

}  // namespace orb
