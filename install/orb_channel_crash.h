// A crash of the window process over the channel (install/orb_channel.h): the records its crash
// handler sends, and what the broker gathers from them. The dump travels as bytes; the broker
// alone decides where it is written.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/crash_handler.h"
#include "install/orb_channel.h"

namespace orb::channel {

// Crashed with the facts, then the dump in CrashDump pieces. A dump larger than
// kMaxCrashDumpBytes is left out (Size 0): the facts still go.
std::vector<std::string> CrashRecords(const CrashFacts& facts, std::string_view dump);

// The broker's side: one crash per run, its dump only as announced.
class WindowCrash {
public:
    // A decoded and checked Crashed or CrashDump record. Empty when taken; otherwise why it was
    // refused (a second Crashed, a piece without Crashed or beyond the announced size).
    std::string Take(const Message& m);
    const std::optional<CrashFacts>& facts() const { return facts_; }
    // The dump when every announced byte arrived and it reads as a minidump; empty otherwise.
    std::string Dump() const;

private:
    std::optional<CrashFacts> facts_;
    std::size_t size_ = 0;
    std::string dump_;
};

}  // namespace orb::channel
