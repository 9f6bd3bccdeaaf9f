// A tray helper that misbehaves on purpose, for the installer side's checks of what a helper
// sends (tray_icon_test.cpp). It answers every Add with success; the Tooltip record then names
// what it sends back:
//
//   "events"     MenuItem 999 (not in the menu), MenuItem 0x208, Activate (3, 4)
//   "bad-kind"   an event of an unknown kind, then Activate
//   "bad-added"  an Added record whose ok byte is 2, then Activate
//   "oversized"  a record header announcing 1 MiB
//   "trailing"   an Activate event with one byte too many, then Activate
#include <unistd.h>

#include <string>

#include "platform/tray_protocol.h"

using namespace orb::platform::tray;

namespace {

void Send(const std::string& frame) { WriteFrame(3, frame); }

std::string Event(std::uint8_t kind, std::uint32_t id, int x, int y) {
    return Writer().U8(kind).U32(id).I32(x).I32(y).Frame(Record::Event);
}

}  // namespace

int main() {
    while (auto frame = ReadFrame(3, kMaxInstallerRecord)) {
        Reader in(frame->payload);
        if (frame->type == static_cast<std::uint8_t>(Record::Add)) {
            Send(Writer().U32(in.U32()).U8(1).Text("").Frame(Record::Added));
        } else if (frame->type == static_cast<std::uint8_t>(Record::Tooltip)) {
            const std::string what = in.Text();
            if (what == "events") {
                Send(Event(3, 999, 0, 0));
                Send(Event(3, 0x208, 0, 0));
                Send(Event(1, 0, 3, 4));
            } else if (what == "bad-kind") {
                Send(Event(9, 0, 0, 0));
                Send(Event(1, 0, 3, 4));
            } else if (what == "bad-added") {
                Send(Writer().U32(1).U8(2).Text("").Frame(Record::Added));
                Send(Event(1, 0, 3, 4));
            } else if (what == "oversized") {
                Send(std::string("\x82\x00\x10\x00\x00", 5));
            } else if (what == "trailing") {
                Send(Writer().U8(1).U32(0).I32(3).I32(4).U8(0).Frame(Record::Event));
                Send(Event(1, 0, 3, 4));
            }
        }
    }
    return 0;
}
