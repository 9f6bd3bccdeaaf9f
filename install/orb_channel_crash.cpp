/*
 * Carries a crash of the window process across the channel in two halves. CrashRecords turns the
 * facts and the dump into a Crashed record followed by CrashDump pieces. WindowCrash takes them in
 * that same order, because the Crashed record announces the size the pieces are measured against.
 * The dump is handed out only once it is complete.
 */
#include "install/orb_channel_crash.h"

#include <algorithm>

namespace orb::channel {

std::vector<std::string> CrashRecords(const CrashFacts& facts, std::string_view dump) {
    if (dump.size() > kMaxCrashDumpBytes) dump = {};
    std::vector<std::string> out;
    // The top bit of the address is cleared so that it fits the signed field, and an empty module
    // or section goes as "-".
    out.push_back(Writer(Record::Crashed, 0)
                      .Number(Tag::Signal, facts.code)
                      .Number(Tag::Address, static_cast<std::int64_t>(facts.address & INT64_MAX))
                      .Number(Tag::Offset, facts.offset)
                      .Text(Tag::Module, facts.module_path.empty() ? std::string_view("-") : std::string_view(facts.module_path).substr(0, 4096))
                      .Text(Tag::Section, facts.section.empty() ? std::string_view("-") : std::string_view(facts.section).substr(0, 64))
                      .Number(Tag::Size, static_cast<std::int64_t>(dump.size()))
                      .bytes());
    for (std::size_t at = 0; at < dump.size(); at += kCrashDumpPieceBytes)
        out.push_back(Writer(Record::CrashDump, 0).Text(Tag::Data, dump.substr(at, kCrashDumpPieceBytes)).bytes());
    return out;
}

std::string WindowCrash::Take(const Message& m) {
    if (m.type == Record::Crashed) {
        if (facts_) return "crash reported twice";
        CrashFacts facts;
        facts.code = static_cast<std::uint32_t>(m.Number(Tag::Signal));
        facts.address = static_cast<std::uint64_t>(m.Number(Tag::Address));
        facts.offset = static_cast<std::uint32_t>(m.Number(Tag::Offset));
        facts.module_path = m.Text(Tag::Module);
        facts.section = m.Text(Tag::Section);
        facts_ = std::move(facts);
        size_ = static_cast<std::size_t>(m.Number(Tag::Size));
        return {};
    }
    if (m.type != Record::CrashDump) return "not a crash record";
    if (!facts_) return "dump without a crash";
    const std::string& piece = m.Text(Tag::Data);
    // dump_ never outgrows size_, so the subtraction cannot wrap: with 100 bytes announced and 60
    // held, a piece of 40 is taken and one of 41 refused.
    if (piece.size() > size_ - dump_.size()) return "dump longer than announced";
    dump_ += piece;
    return {};
}

std::string WindowCrash::Dump() const {
    static constexpr char kMagic[] = {'M', 'D', 'M', 'P'};
    // A minidump header alone takes 32 bytes; the check also keeps the four-byte comparison below
    // inside the dump.
    if (size_ == 0 || dump_.size() != size_ || dump_.size() < 32) return {};
    if (!std::equal(kMagic, kMagic + 4, dump_.begin())) return {};
    return dump_;
}

}  // namespace orb::channel
