// A minidump (MDMP) of this process at a fault, in the published minidump layout: the header and
// stream directory, system information, the exception with the faulting thread's registers (the
// x86_64 context record), the faulting thread with its stack, the loaded modules, the memory of
// that stack and of the code around the faulting instruction, and the process id.
//
// Only the faulting thread is listed: the others keep running while the dump is written, so
// their registers cannot be read consistently from inside the process.
#pragma once
#include <cstdint>
#include <string>

#include "platform/crash_signals.h"

namespace orb::platform {

// Stream types and values of the layout that the writer uses (and tests read back).
namespace mdmp {
constexpr std::uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr std::uint32_t kVersion = 0xA793;
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kMemoryListStream = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kMiscInfoStream = 15;
constexpr std::uint16_t kArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;  // the platform id minidump readers know for Linux
constexpr std::uint32_t kContextAmd64 = 0x00100000;
constexpr std::uint32_t kContextSize = 1232;
constexpr std::uint32_t kThreadSize = 48;
constexpr std::uint32_t kModuleSize = 108;
constexpr std::uint32_t kMemoryDescriptorSize = 16;
constexpr std::uint32_t kExceptionStreamSize = 168;
constexpr std::uint32_t kSystemInfoSize = 56;
constexpr std::uint32_t kMiscInfoSize = 24;
}  // namespace mdmp

// The most stack memory a dump holds, counted from the stack pointer towards the stack's top.
constexpr std::uint64_t kMaxDumpedStackBytes = 8u << 20;

// The dump of the fault as bytes; empty when the fault carries no register context. The
// exception record holds the signal number as its code, the faulting instruction as its address,
// and two parameters: si_code and si_addr.
std::string BuildMinidump(const FaultInfo& fault);

// Writes BuildMinidump to path, replacing an old file: the bytes go to a new file beside it
// (created exclusively, mode 0600, never through a link), which is then renamed over the path, so
// a link planted at the path is replaced rather than followed. False when no dump was written.
bool WriteMinidumpFile(const std::string& path, const FaultInfo& fault);

}  // namespace orb::platform
