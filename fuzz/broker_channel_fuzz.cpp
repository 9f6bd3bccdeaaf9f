// Whatever the window process sends the root broker: one record is decoded against the channel's
// schema and checked against the broker's facts. A record that passes carries only what the
// schema allows: a known window record, texts within their bounds, an install folder in its
// normal form, task ids of the table, languages of the table, a crash of a fault signal.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "install/orb_channel.h"
#include "install/orb_channel_crash.h"
#include "install/orb_channel_proxy.h"
#include "install/orb_choices.h"

using orb::channel::Record;
using orb::channel::Tag;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes = orb::fuzz::Text(data, size);
    std::string error;
    const std::optional<orb::channel::Message> m = orb::channel::DecodeWindowRecord(bytes, &error);
    if (!m) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(m->type <= Record::kLastWindowRecord);
    FUZZ_CHECK(bytes.size() <= orb::channel::kMaxRecordBytes);

    orb::channel::BrokerFacts facts;
    facts.task_ids = {1234, 9876};
    facts.language_names = {"English", "Deutsch"};
    facts.language_codes = {"en", "de"};
    if (!orb::channel::CheckWindowRequest(*m, facts).empty()) return 0;
    switch (m->type) {
    case Record::SetInstallPath:
    case Record::EnsureFolder:
    case Record::FolderWritable: {
        const std::optional<std::string> path = orb::NormalisedInstallPath(m->Text(Tag::Path));
        FUZZ_CHECK(path && path->front() == '/' && path->back() == '/');
        FUZZ_CHECK(path->find("/../") == std::string::npos && path->find("/./") == std::string::npos);
        FUZZ_CHECK(path->find("//") == std::string::npos);
        break;
    }
    case Record::RetryDownTask:
    case Record::FindTask:
        FUZZ_CHECK(m->Number(Tag::TaskId) == 1234 || m->Number(Tag::TaskId) == 9876);
        break;
    case Record::SetLanguage:
        FUZZ_CHECK(m->Text(Tag::Name) == "English" || m->Text(Tag::Name) == "Deutsch");
        break;
    case Record::Log: {
        const std::string line = orb::channel::EscapeForLog(m->Text(Tag::Text));
        FUZZ_CHECK(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
        break;
    }
    case Record::Crashed: {
        // Only texts that stay one field of the report, and a dump within its bound.
        const std::string module = m->Text(Tag::Module), section = m->Text(Tag::Section);
        FUZZ_CHECK(module == "-" || module.front() == '/');
        for (const std::string* t : {&module, &section})
            FUZZ_CHECK(std::none_of(t->begin(), t->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
        FUZZ_CHECK(static_cast<std::size_t>(m->Number(Tag::Size)) <= orb::channel::kMaxCrashDumpBytes);
        orb::channel::WindowCrash crash;
        FUZZ_CHECK(crash.Take(*m).empty() && crash.facts());
        FUZZ_CHECK(crash.Dump().empty());
        break;
    }
    case Record::CrashDump: {
        // A piece alone, with no crash announced, is refused.
        orb::channel::WindowCrash crash;
        FUZZ_CHECK(!crash.Take(*m).empty() && crash.Dump().empty());
        break;
    }
    case Record::DesktopProxy: {
        // An answer is taken only for an origin the broker asked about.
        orb::channel::DesktopProxyAsks asks([](const std::string&) { return true; }, std::chrono::milliseconds(0));
        FUZZ_CHECK(!asks.Take(*m).empty());
        FUZZ_CHECK(m->All(Tag::Answer).size() <= 8);
        break;
    }
    default:
        break;
    }
    return 0;
}
