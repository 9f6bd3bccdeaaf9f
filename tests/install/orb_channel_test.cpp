// The broker channel: the schema's refusals, the broker's checks of meaning, the mirrors, and a
// window client talking to a broker server over a real socket pair.
#include "install/orb_channel.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/lang_table.h"
#include "download/proxy_choice.h"
#include "install/orb_channel_client.h"
#include "install/orb_channel_crash.h"
#include "install/orb_channel_proxy.h"
#include "install/orb_channel_mirror.h"
#include "install/orb_channel_server.h"
#include "install/orb_choices.h"
#include "install/orb_mgr.h"
#include "platform/record_socket.h"
#include "resources/compiled_resources.h"
#include "tests/install/fake_engine.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

using channel::Record;
using channel::Tag;
using channel::Writer;

// What the broker knows when it judges a request. The tables below depend on these values: task
// 9876 is served and 4321 refused, code "de" is served and "xx" refused.
channel::BrokerFacts Facts() {
    channel::BrokerFacts f;
    f.task_ids = {1234, 9876};
    f.language_names = {"English", "Deutsch"};
    f.language_codes = {"en", "de"};
    return f;
}

// Why a record is refused: by the schema (decode) or by the broker's facts (check); empty: served.
std::string Verdict(const std::string& bytes) {
    std::string error;
    // Order matters: the broker's check needs a decoded message, so a record that fails the schema
    // never gets as far as the facts.
    const std::optional<channel::Message> m = channel::DecodeWindowRecord(bytes, &error);
    // The prefix tells which stage refused, and also keeps the verdict from being empty, which
    // would read as served.
    if (!m) return "decode: " + error;
    const std::string refusal = channel::CheckWindowRequest(*m, Facts());
    return refusal.empty() ? "" : "check: " + refusal;
}

// Builds a record by hand, for headers and fields that are deliberately wrong. The header is 8
// bytes: "OC", version, type, then the request id in four bytes.
std::string Raw(std::uint8_t version, std::uint8_t type, std::uint32_t request, const std::string& fields) {
    std::string out = "OC";
    out.push_back(static_cast<char>(version));
    out.push_back(static_cast<char>(type));
    // Low byte first, whatever the machine's own order: request 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((request >> (8 * i)) & 0xff));
    return out + fields;
}

// Returns the Writer and not its bytes, since the table of served records holds Writers. All six
// fields are set; a crash record without its size is refused, as a case below shows.
Writer CrashWriter(std::int64_t signal, const std::string& module, const std::string& section, std::int64_t size,
                   std::int64_t address = 16, std::int64_t offset = 0) {
    return Writer(Record::Crashed, 0)
        .Number(Tag::Signal, signal)
        .Number(Tag::Address, address)
        .Number(Tag::Offset, offset)
        .Text(Tag::Module, module)
        .Text(Tag::Section, section)
        .Number(Tag::Size, size);
}
std::string Crash(std::int64_t signal, const std::string& module, const std::string& section, std::int64_t size) {
    return CrashWriter(signal, module, section, size).bytes();
}

// An empty verdict means that both the schema and the facts accept the record, so names, codes and
// task ids here have to come from Facts().
TEST(BrokerChannelSchema, RecordsTheBrokerServes) {
    // Records sent without waiting for an answer carry request id 0; the others have an id of
    // their own. SetJoinExp with id 0 is among the refused records of the next test.
    const std::vector<std::pair<const char*, Writer>> good = {
        {"language", Writer(Record::SetLanguage, 1).Text(Tag::Name, "Deutsch")},
        {"folder", Writer(Record::SetInstallPath, 2).Text(Tag::Path, "/opt/Kestrelvane/Sample")},
        {"retry", Writer(Record::RetryDownTask, 3).Number(Tag::TaskId, 9876)},
        {"install", Writer(Record::InstallTask, 4).Number(Tag::Kind, 2)},
        {"para", Writer(Record::BuildInstallPara, 5).Text(Tag::Code, "de")},
        {"event", Writer(Record::TrackEvent, 0)
                      .Text(Tag::Event, "pop_click")
                      .Group(Tag::Property, Writer::Nested().Text(Tag::Key, "page").Text(Tag::Value, "x"))
                      .Group(Tag::Property, Writer::Nested().Text(Tag::Key, "times").Number(Tag::Number, 2))},
        {"sync", Writer(Record::TrackSync, 6)
                     .Group(Tag::Field, Writer::Nested().Text(Tag::Key, "closetype").Text(Tag::Value, "4"))
                     .Text(Tag::Remark, "3")
                     .Flag(Tag::Agreed, true)},
        {"log", Writer(Record::Log, 0).Number(Tag::Level, 3).Text(Tag::Text, "a line")},
        {"close", Writer(Record::Close, 7).Number(Tag::CloseType, 9)},
        {"crash", CrashWriter(11, "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0", ".text", 100, 0x7f0012345678, 0x1234)},
        {"crash outside any module", CrashWriter(6, "-", "-", 0, 0)},
        {"dump piece with NUL bytes", Writer(Record::CrashDump, 0).Text(Tag::Data, std::string("MD\0\0", 4))},
        {"desktop proxy", Writer(Record::DesktopProxy, 0)
                              .Text(Tag::Url, "http://cdn.example:80/")
                              .Text(Tag::Answer, "http://desk:3128")
                              .Text(Tag::Answer, "direct://")},
        {"desktop proxy, no settings", Writer(Record::DesktopProxy, 0).Text(Tag::Url, "https://cdn.example:443/")},
    };
    for (const auto& [name, w] : good) EXPECT_EQ(Verdict(w.bytes()), "") << name;
}

TEST(BrokerChannelSchema, FaultyRecordsAreRefused) {
    // Nested() gives the bare field without a record header, ready to be put behind a Raw one. A
    // field is a tag byte, a length in four bytes with the low byte first, then the data, so this
    // one is 1 + 4 + 7 = 12 bytes. The hand-written fields below follow the same layout and pass
    // their length to std::string, which would otherwise stop at the first NUL.
    const std::string path_field = Writer::Nested().Text(Tag::Path, "/opt/x/").bytes();
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"empty", ""},
        {"short header", "OC\x01"},
        {"not ours", Raw(channel::kChannelVersion, 2, 1, path_field).replace(0, 2, "XX")},
        {"other version", Raw(channel::kChannelVersion - 1, 2, 1, path_field)},
        {"unknown record", Raw(channel::kChannelVersion, 99, 1, "")},
        {"broker's record from the window", Raw(channel::kChannelVersion, 101, 1, "")},
        {"unknown tag", Raw(channel::kChannelVersion, 2, 1, path_field + Writer::Nested().Text(static_cast<Tag>(200), "x").bytes())},
        {"field longer than record", Raw(channel::kChannelVersion, 2, 1, path_field.substr(0, path_field.size() - 1))},
        {"trailing byte", Raw(channel::kChannelVersion, 2, 1, path_field + "\x01")},
        {"repeated field", Raw(channel::kChannelVersion, 2, 1, path_field + path_field)},
        {"missing field", Writer(Record::SetInstallPath, 1).bytes()},
        {"text with NUL", Writer(Record::SetLanguage, 1).Text(Tag::Name, std::string("Eng\0lish", 8)).bytes()},
        {"text too long", Writer(Record::SetLanguage, 1).Text(Tag::Name, std::string(65, 'a')).bytes()},
        {"number of 4 bytes", Raw(channel::kChannelVersion, static_cast<std::uint8_t>(Record::StartDownTask), 1, std::string("\x05\x04\0\0\0\x01\0\0\0", 9))},
        {"kind out of range", Writer(Record::StartDownTask, 1).Number(Tag::Kind, 3).bytes()},
        {"negative kind", Writer(Record::StartDownTask, 1).Number(Tag::Kind, -1).bytes()},
        {"flag of 2", Raw(channel::kChannelVersion, static_cast<std::uint8_t>(Record::CheckInstallSpace), 1,
                         path_field + std::string("\x07\x01\0\0\0\x02", 6))},
        {"answered record without id", Writer(Record::SetJoinExp, 0).bytes()},
        {"too many events", [] {
             // Built in a lambda called on the spot, as the loop does not fit an initialiser. Each
             // text takes 6 bytes, so the record is only 8 + 101 * 6 = 614 bytes long and it is
             // the number of texts that is tried, not the size.
             Writer w(Record::TrackSync, 1);
             for (int i = 0; i < 101; ++i) w.Text(Tag::CopyData, "e");
             return w.bytes();
         }()},
        {"group nested in a group", Writer(Record::TrackEvent, 0)
                                        .Text(Tag::Event, "pop_view")
                                        .Group(Tag::Property, Writer::Nested().Group(Tag::Property, Writer::Nested()))
                                        .bytes()},
        {"oversized record", Writer(Record::Log, 0).Number(Tag::Level, 3).Text(Tag::Text, std::string(channel::kMaxRecordBytes, 'a')).bytes()},
        // The broker's facts.
        {"task id never handed out", Writer(Record::RetryDownTask, 1).Number(Tag::TaskId, 4321).bytes()},
        {"language not in the table", Writer(Record::SetLanguage, 1).Text(Tag::Name, "../../tmp/x").bytes()},
        {"language code not in the table", Writer(Record::BuildInstallPara, 1).Text(Tag::Code, "xx").bytes()},
        {"relative folder", Writer(Record::SetInstallPath, 1).Text(Tag::Path, "opt/x").bytes()},
        {"folder climbing up", Writer(Record::SetInstallPath, 1).Text(Tag::Path, "/opt/../etc/").bytes()},
        {"folder with a line end", Writer(Record::EnsureFolder, 1).Text(Tag::Path, "/opt/a\nb").bytes()},
        {"event not in the list", Writer(Record::TrackEvent, 0).Text(Tag::Event, "anything").bytes()},
        {"property key not in the list", Writer(Record::TrackEvent, 0)
                                             .Text(Tag::Event, "pop_view")
                                             .Group(Tag::Property, Writer::Nested().Text(Tag::Key, "client_sign").Text(Tag::Value, "x"))
                                             .bytes()},
        {"track key not the window's", Writer(Record::TrackSync, 1)
                                           .Group(Tag::Field, Writer::Nested().Text(Tag::Key, "client_sign").Text(Tag::Value, "x"))
                                           .bytes()},
        {"remark not a count", Writer(Record::TrackSync, 1).Text(Tag::Remark, "1,\"x\":2").bytes()},
        {"telemetry names", Writer(Record::InitTelemetry, 1).Text(Tag::Project, "P").Text(Tag::Tid, "T").bytes()},
        {"program path not absolute", Writer(Record::IsProcessRunning, 1).Text(Tag::Path, "sh").bytes()},
        // A crash: only a fault signal, texts that stay one field of the report.
        {"crash by a signal that is no fault", Crash(15, "-", "-", 0)},
        {"crash module not a path", Crash(11, "libgtk.so", ".text", 0)},
        {"crash section with a line end", Crash(11, "-", ".text\r\nx", 0)},
        {"crash module with a line end", Crash(11, "/usr/lib/a\nb", ".text", 0)},
        {"crash dump larger than the bound", Crash(11, "-", "-", static_cast<std::int64_t>(channel::kMaxCrashDumpBytes) + 1)},
        {"crash without its size", Writer(Record::Crashed, 0)
                                       .Number(Tag::Signal, 11)
                                       .Number(Tag::Address, 0)
                                       .Number(Tag::Offset, 0)
                                       .Text(Tag::Module, "-")
                                       .Text(Tag::Section, "-")
                                       .bytes()},
        {"empty dump piece", Writer(Record::CrashDump, 0).Text(Tag::Data, "").bytes()},
        {"proxy answers beyond eight", [] {
             Writer w(Record::DesktopProxy, 0);
             w.Text(Tag::Url, "http://cdn.example:80/");
             for (int i = 0; i < 9; ++i) w.Text(Tag::Answer, "direct://");
             return w.bytes();
         }()},
        {"proxy answer too long", Writer(Record::DesktopProxy, 0).Text(Tag::Url, "http://a:80/").Text(Tag::Answer, "http://" + std::string(2042, 'a')).bytes()},
        {"proxy url too long", Writer(Record::DesktopProxy, 0).Text(Tag::Url, "http://" + std::string(2042, 'a')).bytes()},
        {"proxy answer without url", Writer(Record::DesktopProxy, 0).Text(Tag::Answer, "direct://").bytes()},
        {"dump piece too large", Writer(Record::CrashDump, 0).Text(Tag::Data, std::string(channel::kCrashDumpPieceBytes + 1, 'x')).bytes()},
    };
    // Any non-empty verdict passes, whichever stage gave it. A new case should therefore differ
    // from a served record in one point only, or it may be refused for something other than its
    // name says.
    for (const auto& [name, bytes] : bad) EXPECT_NE(Verdict(bytes), "") << name;
}

// The normal form has single slashes and exactly one at the end. Parts "." and ".." are refused
// and not resolved, and so are control characters, while UTF-8 letters pass. The last case is one
// byte over the bound, because the leading slash adds to kMaxInstallPathBytes letters.
TEST(BrokerChannelSchema, InstallFolderNormalForm) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/opt/Kestrelvane/Sample", "/opt/Kestrelvane/Sample/"},
        {"/opt//Kestrelvane///", "/opt/Kestrelvane/"},
        {"/", "/"},
        {"/opt/Sample ä", "/opt/Sample ä/"},
        {"", std::nullopt},
        {"opt", std::nullopt},
        {"/opt/./x", std::nullopt},
        {"/opt/..", std::nullopt},
        {"/opt/x\t", std::nullopt},
        {"/" + std::string(kMaxInstallPathBytes, 'a'), std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NormalisedInstallPath(in), out) << in;
}

TEST(BrokerChannelSchema, LogTextsStayOneLine) {
    // The backslash is escaped too, so a text that already contains the characters \x0A cannot be
    // confused with an escaped line end. Of the terminal sequence only the ESC byte changes; "[2J"
    // is printable and stays.
    EXPECT_EQ(channel::EscapeForLog("a\r\nb\x1b[2J\\"), "a\\x0D\\x0Ab\\x1B[2J\\x5C");
}

// The values are repeated as literals in the checks of the crash tests, so a change here has to be
// made there as well.
CrashFacts SampleCrash() {
    CrashFacts facts;
    facts.code = 11;
    facts.address = 0x401234;
    facts.offset = 0x234;
    facts.module_path = "/opt/bin/kvorb";
    facts.section = ".text";
    return facts;
}

// A dump of three pieces, the last one short.
std::string SampleDump() { return "MDMP" + std::string(2 * channel::kCrashDumpPieceBytes + 13, '\0'); }

// What the broker gathers from a window's crash records, each decoded and checked as served.
struct Gathered {
    // Empty until a crash record has been accepted; dump pieces alone do not fill it.
    std::optional<CrashFacts> facts;
    std::string dump;
    int refused = 0;
};
Gathered Gather(const std::vector<std::string>& records) {
    channel::WindowCrash crash;
    Gathered out;
    for (const std::string& r : records) {
        // The verdict comes first and the || stops there on a refusal, so the optional is
        // dereferenced only for records that decode. Take answers with a reason, or with an empty
        // text when it accepts. A refused record is counted and the ones after it are still taken.
        if (!Verdict(r).empty() || !crash.Take(*channel::DecodeWindowRecord(r, nullptr)).empty()) ++out.refused;
    }
    out.facts = crash.facts();
    out.dump = crash.Dump();
    return out;
}

TEST(BrokerChannelCrash, OneCrashAndOnlyTheDumpItAnnounced) {
    const std::vector<std::string> whole = channel::CrashRecords(SampleCrash(), SampleDump());
    // One record for the crash and three for the dump: 4 + 2 * piece + 13 bytes fill two whole
    // pieces and leave 17 bytes for the third.
    ASSERT_EQ(whole.size(), 4u);
    auto without_last = whole;
    without_last.pop_back();
    auto piece_again = whole;
    // The last piece once more goes past the announced size. It is refused, and the dump that was
    // already complete stays as it was.
    piece_again.push_back(whole.back());
    auto twice = whole;
    // An empty dump makes no pieces, and [0] is the crash record itself. The checks below see to
    // it that this second crash does not replace the facts of the first.
    twice.push_back(channel::CrashRecords(CrashFacts{}, "")[0]);
    // The piece comes before any size was announced and is refused. The crash after it is still
    // accepted, but its dump then never becomes complete.
    const std::vector<std::string> dump_first = {whole[1], whole[0]};
    // Lacks the "MDMP" start. The crash still gets through with no record refused; only the dump
    // is not handed on.
    const std::string not_a_dump = std::string(40, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> records;
        bool dump;    // the dump is handed on
        int refused;  // records refused
    } cases[] = {
        {"whole", whole, true, 0},
        {"a piece missing", without_last, false, 0},
        {"a piece beyond the announced size", piece_again, true, 1},
        {"a second crash", twice, true, 1},
        {"a piece before the crash", dump_first, false, 1},
        {"no minidump", channel::CrashRecords(SampleCrash(), not_a_dump), false, 0},
        {"a dump beyond the bound is left out", channel::CrashRecords(SampleCrash(), std::string(channel::kMaxCrashDumpBytes + 1, 'M')), false, 0},
    };
    // The crash facts must arrive intact in every case, even where the dump is lost. The dump is
    // all or nothing: either the exact bytes that were sent or an empty text, never a part.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Gathered g = Gather(c.records);
        ASSERT_TRUE(g.facts);
        EXPECT_EQ(g.facts->code, 11u);
        EXPECT_EQ(g.facts->address, 0x401234u);
        EXPECT_EQ(g.facts->offset, 0x234u);
        EXPECT_EQ(g.facts->module_path, "/opt/bin/kvorb");
        EXPECT_EQ(g.facts->section, ".text");
        EXPECT_EQ(g.dump, c.dump ? SampleDump() : std::string());
        EXPECT_EQ(g.refused, c.refused);
    }
    // A crash nowhere in a module keeps its "-" names, also when the handler found no name at all.
    CrashFacts nowhere;
    nowhere.code = 6;
    // An empty path would not do as a module name, so it has to come out as "-" and pass the
    // broker's check without a refusal.
    nowhere.module_path.clear();
    const Gathered g = Gather(channel::CrashRecords(nowhere, ""));
    ASSERT_TRUE(g.facts);
    EXPECT_EQ(g.facts->module_path, "-");
    EXPECT_EQ(g.facts->section, "-");
    EXPECT_EQ(g.refused, 0);
}

// Dereferences the decoded message unchecked, so callers must pass what the schema accepts: a URL
// and no more than eight answers.
channel::Message ProxyAnswer(const std::string& url, const std::vector<std::string>& answers) {
    Writer w(Record::DesktopProxy, 0);
    w.Text(Tag::Url, url);
    for (const std::string& a : answers) w.Text(Tag::Answer, a);
    return *channel::DecodeWindowRecord(w.bytes(), nullptr);
}

// The engine's asker against a window that answers, answers what was not asked, or stays silent.
TEST(BrokerChannelProxy, OnlyAskedOriginsAreAnsweredAndASilentWindowIsNotAskedAgain) {
    // Proxy sources are global to the process. They are reset here and again at the end, so that
    // answers do not leak between this test and others.
    ns_LUX::ResetProxySources();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> sent;
    // Runs on whichever thread calls Ask, hence the lock. Returning true reports the query as
    // sent. Both askers below share it, so the list holds the queries of the two together.
    auto send = [&](const std::string& url) {
        std::lock_guard<std::mutex> lock(m);
        sent.push_back(url);
        cv.notify_all();
        return true;
    };
    // A window that answers gets all the time a test may need; a silent one is waited for briefly.
    channel::DesktopProxyAsks asks(send, std::chrono::seconds(60));
    // Waits for a count and not for a single wake-up, so a query sent before the wait began is not
    // missed.
    auto wait_sent = [&](std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent.size() >= n; });
    };

    // Answered: the asker returns with the answer in place.
    std::thread engine([&] { asks.Ask("http://cdn.example:80/"); });
    // Taking an answer before the query is out would have it refused as not asked.
    ASSERT_TRUE(wait_sent(1));
    // Refused without waking the engine's request, which goes on waiting for its own origin.
    EXPECT_EQ(asks.Take(ProxyAnswer("http://other.example:80/", {"http://evil:1"})), "proxy answer for an origin not asked");
    // Proxies are tried in the order given: the socks4 one cannot be used and is passed over, so
    // the HTTP one is taken.
    EXPECT_EQ(asks.Take(ProxyAnswer("http://cdn.example:80/", {"socks4://old:1", "http://desk.example:8080"})), "");
    engine.join();
    // The lookup uses a full URL without a port. It finds the answer because both come down to the
    // same origin, http with its default port 80.
    EXPECT_EQ(ns_LUX::ProxyFor("http://cdn.example/p.bin").MaskedUrl(), "http://desk.example:8080");
    EXPECT_EQ(ns_LUX::ProxySourceFor("http://cdn.example/p.bin"), "desktop");
    EXPECT_EQ(asks.Take(ProxyAnswer("http://cdn.example:80/", {"direct://"})), "proxy answer for an origin not asked")
        << "answered once";
    asks.Ask("http://cdn.example:80/");  // known: no second query
    // An answer with nothing usable leaves the origin to the other sources.
    std::thread engine2([&] { asks.Ask("http://cdn2.example:80/"); });
    ASSERT_TRUE(wait_sent(2));
    // The answer is accepted, since its origin was asked, although neither proxy in it can be
    // used. Being accepted and naming a proxy are separate matters, which is why the source reads
    // "none" below.
    EXPECT_EQ(asks.Take(ProxyAnswer("http://cdn2.example:80/", {"socks4://old:1", "ftp://x:1"})), "");
    engine2.join();
    EXPECT_EQ(ns_LUX::ProxySourceFor("http://cdn2.example/"), "none");

    // Silent: the wait ends, and from then on nothing is asked.
    channel::DesktopProxyAsks quiet(send, std::chrono::milliseconds(50));
    // Called directly on this thread, as the 50 ms limit ends the wait. The second Ask must return
    // without a query because the first one got no answer.
    quiet.Ask("http://cdn3.example:80/");
    quiet.Ask("http://cdn4.example:80/");
    // Safe to read without the lock: both engine threads are joined and the quiet asker ran on
    // this thread. The list also shows that the repeated Ask for cdn.example sent nothing.
    EXPECT_EQ(sent, (std::vector<std::string>{"http://cdn.example:80/", "http://cdn2.example:80/", "http://cdn3.example:80/"}));
    // Once the wait has run out the question is withdrawn, so a late answer counts as unasked.
    EXPECT_EQ(quiet.Take(ProxyAnswer("http://cdn3.example:80/", {"http://late:1"})), "proxy answer for an origin not asked");
    // Stopped: no query, no wait.
    asks.Stop();
    asks.Ask("http://cdn5.example:80/");
    EXPECT_EQ(sent.size(), 3u);
    ns_LUX::ResetProxySources();
}

TEST(BrokerChannelMirror, RecordsSurviveTheTrip) {
    DownloadTask t;
    t.TaskId = 1234;
    t.SaveFolder = "/var/tmp/";
    // 2^40 does not fit in 32 bits, so a mirror that narrowed the size would fail here. The
    // negative InstallCode does the same for the sign.
    t.Size = std::int64_t{1} << 40;
    t.DownStatus = DownDone;
    t.Kind = KindDependent;
    t.Force = false;
    t.InstallCode = -5;
    // Starts with default values, so a member left out of the mirror shows up as a difference.
    DownloadTask back;
    ASSERT_TRUE(channel::ReadMirror(channel::MirrorOf(t).bytes(), back));
    EXPECT_EQ(back.TaskId, 1234);
    EXPECT_EQ(back.SaveFolder, "/var/tmp/");
    EXPECT_EQ(back.Size, t.Size);
    EXPECT_EQ(back.DownStatus, DownDone);
    EXPECT_EQ(back.Kind, KindDependent);
    EXPECT_FALSE(back.Force);
    EXPECT_EQ(back.InstallCode, -5);

    ProductConfig p;
    p.ProductName = "Kestrelvane Sample";
    p.EffectiveInstallTime = 300;
    // A member of a nested struct, to show that the mirror reaches below the top level.
    p.Runtime.version = "2.4.1";
    ProductConfig pb;
    ASSERT_TRUE(channel::ReadMirror(channel::MirrorOf(p).bytes(), pb));
    EXPECT_EQ(pb.ProductName, p.ProductName);
    EXPECT_EQ(pb.EffectiveInstallTime, 300);
    EXPECT_EQ(pb.Runtime.version, "2.4.1");

    // A group naming a member the mirror does not have is malformed.
    RunConfig r;
    EXPECT_FALSE(channel::ReadMirror(Writer::Nested().Text(Tag::Key, "Secret").Text(Tag::Value, "1").bytes(), r));
}

// A window client and the broker's server over a socket pair, the server on a thread of its own.
class BrokerChannelPair : public ::testing::Test {
protected:
    // The manager and its task are in place before the serving thread starts, so nothing is set up
    // while another thread reads it. The server is given this process's own user id, the one it
    // accepts records from.
    BrokerChannelPair() {
        InstallCompiledResources();
        EXPECT_TRUE(lang_.loadLangXML("Kestrelvane"));
        mgr_ = std::make_unique<OrbMgr>(std::make_unique<test::FakeEngine>());
        DownloadTask t;
        t.TaskId = 1234;
        t.SaveFolder = "/save/";
        mgr_->AppendTask(t);
        EXPECT_TRUE(platform::MakeRecordSocketPair(broker_, window_));
        server_ = std::make_unique<OrbChannelServer>(*mgr_, lang_, broker_, static_cast<unsigned>(getuid()));
        serving_ = std::thread([this] { ending_ = server_->Serve(); });
        client_ = std::make_unique<OrbChannelClient>(window_);
    }
    // The order is fixed: Serve returns only when the window's end is closed, so joining first
    // would wait for ever. The client closes window_, while broker_ is left for the fixture to
    // close, after the thread that reads from it has ended.
    ~BrokerChannelPair() override {
        client_.reset();  // closes the window's end: Serve returns
        serving_.join();
        platform::CloseRecordSocket(broker_);
    }
    test::TempTree tree_;
    LanguageTable lang_;
    std::unique_ptr<OrbMgr> mgr_;
    int broker_ = -1, window_ = -1;
    std::unique_ptr<OrbChannelServer> server_;
    std::unique_ptr<OrbChannelClient> client_;
    std::thread serving_;
    // Written by the serving thread when Serve returns, so tests read it only after joining
    // serving_.
    OrbChannelServer::Ending ending_;
};

// Each refused choice is followed by a look at the manager's own state, because a false result
// alone would not show that nothing was changed.
TEST_F(BrokerChannelPair, ChoicesAreCheckedByTheBroker) {
    ASSERT_TRUE(client_->Connect());
    EXPECT_TRUE(client_->SetInstallPath("/opt//Kestrelvane/Sample"));
    EXPECT_EQ(mgr_->Run().InstallPath, "/opt/Kestrelvane/Sample/");
    EXPECT_EQ(client_->Run().InstallPath, "/opt/Kestrelvane/Sample/");  // the mirror follows
    EXPECT_FALSE(client_->SetInstallPath("/opt/../etc"));
    EXPECT_EQ(mgr_->Run().InstallPath, "/opt/Kestrelvane/Sample/");

    client_->SetChosenLanguage("../../tmp/x");
    // SetChosenLanguage's result is not looked at here, so the refusal is seen only in the
    // broker's state.
    EXPECT_NE(mgr_->Run().SelectLang, "../../tmp/x");
    client_->SetChosenLanguage("Deutsch");
    EXPECT_EQ(mgr_->Run().SelectLang, "Deutsch");

    // Only the folder the broker would choose itself becomes a task's download folder.
    EXPECT_FALSE(client_->SetTaskSaveFolder(1234, "/etc/"));
    EXPECT_EQ(mgr_->FindTask(1234)->SaveFolder, "/save/");

    ASSERT_TRUE(client_->FindTask(1234));
    EXPECT_EQ(client_->FindTask(1234)->SaveFolder, "/save/");
    EXPECT_FALSE(client_->FindTask(77));
    // An unknown task yields 0, while the first attempt of a known one yields 1.
    EXPECT_EQ(client_->CountDownAttempt(77), 0);
    EXPECT_EQ(client_->CountDownAttempt(1234), 1);
    EXPECT_EQ(client_->Tasks().size(), 1u);
    // Four requests above name something the broker does not accept: the climbing folder, the
    // unknown language, the save folder /etc/ and the attempt for task 77. It is a lower bound, so
    // further refusals do not fail the test.
    EXPECT_GE(server_->errors(), 4);
}

TEST_F(BrokerChannelPair, NoticesReachTheWindowAndCloseEndsOrderly) {
    // Notices arrive on a different thread from the test's, so the list is guarded and the
    // condition variable wakes the waiting test.
    struct Window : OrbNotifyHandler {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::int32_t> finished;
        void OnFinished(const DownloadTask& t, std::int32_t result) override {
            std::lock_guard<std::mutex> lock(m);
            // Packs task and result into one number: task 1234 with result 0 gives 1234 * 10 + 0 =
            // 12340.
            finished.push_back(t.TaskId * 10 + result);
            cv.notify_all();
        }
        void OnProgress(std::int64_t, std::int64_t, std::int32_t, std::int32_t) override {}
        void OnInstall(const DownloadTask&, std::int32_t) override {}
    } window;
    ASSERT_TRUE(client_->Connect());
    client_->SetNotifyHandler(&window);
    mgr_->OnFinished(1234);  // the engine's notice, as the broker hears it
    {
        std::unique_lock<std::mutex> lock(window.m);
        ASSERT_TRUE(window.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !window.finished.empty(); }));
        EXPECT_EQ(window.finished.front(), 12340);
    }
    client_->Close(4);
    // Ends the client while the handler it points to is still in scope, and closes the window's
    // end so that the join below can finish.
    client_.reset();
    serving_.join();
    // The fixture's destructor joins serving_ again, and joining a thread that is already joined
    // throws. An empty thread gives it something to join.
    serving_ = std::thread([] {});
    EXPECT_TRUE(ending_.orderly);
    EXPECT_EQ(ending_.close_type, 4);
}

TEST_F(BrokerChannelPair, AWindowsCrashReachesTheEndOfServing) {
    ASSERT_TRUE(client_->Connect());
    // What the window's handler sends from the faulting thread, straight on its end.
    for (const std::string& r : channel::CrashRecords(SampleCrash(), SampleDump()))
        ASSERT_TRUE(platform::SendRecordWithin(window_, r, 30000));
    // Closing does not discard what was already sent: the broker still reads the queued crash
    // records before it sees the end of the connection.
    client_.reset();
    serving_.join();
    serving_ = std::thread([] {});
    // Close was never called, so the end counts as not orderly, and the crash with its complete
    // dump is there to explain it.
    EXPECT_FALSE(ending_.orderly);
    ASSERT_TRUE(ending_.crash);
    EXPECT_EQ(ending_.crash->module_path, "/opt/bin/kvorb");
    EXPECT_EQ(ending_.dump, SampleDump());
    EXPECT_EQ(server_->errors(), 0);
}

// The engine of the broker reaches an origin: the window process resolves it as its user and
// the broker's connection takes that proxy.
TEST_F(BrokerChannelPair, TheEngineTakesTheProxyTheWindowsResolverNames) {
    // No reset of the proxy sources here: serving has begun and registered its asker.
    std::vector<std::string> resolved;
    std::mutex m;
    // Set before Connect, so the resolver is in place before the first query can arrive. It runs
    // outside the test's thread, hence the lock around the list.
    client_->SetProxyResolver([&](const std::string& url) {
        std::lock_guard<std::mutex> lock(m);
        resolved.push_back(url);
        return std::vector<std::string>{"socks4://old:1", "socks5://desk.example:1080"};
    });
    ASSERT_TRUE(client_->Connect());
    // Serve's thread reads the answer; the engine asks from a thread of its own.
    ns_LUX::ProxyRoute route;
    // ProxyFor blocks while the query goes through the server to the window and the resolver's
    // answer comes back. The route is read only after the join.
    std::thread engine([&] { route = ns_LUX::ProxyFor("https://cdn.example/pkg.bin"); });
    engine.join();
    // The socks4 entry is passed over. The socks5 one comes out as socks5h, the form in which the
    // proxy and not this machine resolves host names.
    EXPECT_EQ(route.MaskedUrl(), "socks5h://desk.example:1080");
    {
        std::lock_guard<std::mutex> lock(m);
        // The window sees only the origin, with the default port 443 filled in and the path
        // /pkg.bin left out, and it is asked once.
        EXPECT_EQ(resolved, (std::vector<std::string>{"https://cdn.example:443/"}));
    }
    EXPECT_EQ(server_->errors(), 0);
    client_.reset();
    serving_.join();
    serving_ = std::thread([] {});
    // Serving ended: nobody is asked any more.
    EXPECT_EQ(ns_LUX::ProxySourceFor("http://after.example/"), "none");
    // Clears the answer learned here from the global sources, so later tests start without it.
    ns_LUX::ResetProxySources();
}

TEST_F(BrokerChannelPair, RecordsFromAnotherUserAreNotServed) {
    // Handle is called directly, since a real socket pair would always report this process's own
    // user. The record is refused for its sender, and the answer is empty, not an error record.
    const std::string answer = server_->Handle(Writer(Record::SetJoinExp, 5).bytes(), getuid() + 1);
    EXPECT_TRUE(answer.empty());
    // A sender whose user id is not known is treated like a foreign one. Both refusals count as
    // errors and neither changes the manager.
    EXPECT_TRUE(server_->Handle(Writer(Record::SetJoinExp, 5).bytes(), std::nullopt).empty());
    EXPECT_EQ(server_->errors(), 2);
    EXPECT_TRUE(mgr_->Run().JoinExp.empty());
}

}  // namespace
}  // namespace orb
