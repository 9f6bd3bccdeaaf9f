/*
 * Drives the event reporter end to end over https on loopback addresses. Events enter through the
 * Track calls, InitTelemetry reads the settings and the product data, and the tests then check the
 * JSON that a local intake accepted. The settings and the log belong to the whole process, so the
 * fixture prepares them before each of its tests and clears them afterwards. Settings must name
 * the intake's port before InitTelemetry runs, because the kit keeps the servers of its first
 * set-up. The last three tests need no reporter: they check the values built from settings,
 * product and environment.
 */
#include "telemetry/event_reporter.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "telemetry/init_telemetry.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_ca.h"
#include "tests/support/vendor_sim.h"
#include "tests/telemetry/analytics_intake.h"

namespace orb {
namespace {

using test::JsonField;
using test::JsonKeys;
using test::JsonRaw;

// The first six names come from TelemetrySystemProperties and the last six from
// TelemetryProductProperties. A property added to either has to be added here too, or the track
// test counts it as the event's own and its key comparison fails.
const char* const kSuperNames[] = {"tid",    "ostype",  "os_version",     "osbit",
                                   "oslang", "oszone",  "downloader_ver", "pid",
                                   "pver",   "psource", "pbrand",         "plang"};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the environment changes.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv(name, value, 1);
    }
    // A variable that was unset is removed again instead of being set to an empty string, which
    // getenv would report as present.
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    // Tells an unset variable from one set to empty text; old_ is empty in both cases.
    bool had_ = false;
};

// Product data shared by the tests, which change single fields of their copy. product_id is text
// here but goes out as the number 1234, and client_sign comes back as each record's distinct_id.
TelemetryProduct Product() {
    TelemetryProduct p;
    p.client_sign = "{3F2504E0-4F89-41D3-9A0C-0305E82C3301G}";
    p.installer_version = "1.0.0.1";
    p.product_id = "1234";
    p.version = "2.5.0";
    p.channel = "web";
    p.brand = "Kestrelvane";
    p.lang_code = "ENG";
    return p;
}

// Waits (up to a generous bound) until the condition holds; the condition's last answer.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 20000) {
    // The steady clock keeps the bound right when the system time is changed during a wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        // One more check after the deadline, so a condition that came true during the last sleep
        // still counts. The bound limits the waiting between checks, not the time a single call of
        // the condition takes.
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A temporary tree with its log, and an https intake on 127.0.0.1 that the settings name as
// primary analytics host (the secondary, 127.0.0.2 on the same port, has nobody listening).
class ReporterTest : public ::testing::Test {
  protected:
    // The log is closed first so that OpenLog starts afresh for this test. The intake has to be
    // started before UsePort, since its port is known only then; a fatal failure here keeps gtest
    // from running the test body.
    void SetUp() override {
        CloseLog();
        OpenLog("telemetry.log");
        intake_ = std::make_unique<test::AnalyticsIntake>(tree_.Path("certs"));
        ASSERT_GT(intake_->Start(), 0);
        UsePort(intake_->port());
    }
    void TearDown() override {
        CloseLog();
        Settings::Reset();
    }
    // Points both analytics hosts at one port and names the intake's CA as an extra one, which
    // lets the client accept its test certificate. Needs intake_ to exist. Tests call it again to
    // aim at another port, before the set-up that should use it.
    void UsePort(int port) {
        ASSERT_TRUE(Settings::LoadFromXml(
            "<settings><analytics_host_primary>127.0.0.1</analytics_host_primary>"
            "<analytics_host_secondary>127.0.0.2</analytics_host_secondary><analytics_port>" +
            std::to_string(port) + "</analytics_port><extra_ca_file>" + intake_->ca_path() +
            "</extra_ca_file></settings>"));
    }
    // Reads the file anew at each call, so lines written since the last call are included. A file
    // that cannot be opened gives an empty string, which makes the searches for a line fail.
    static std::string LogText() {
        std::ifstream in(LogFilePath(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Declared before intake_ and therefore destroyed after it: the intake's certificates lie in
    // this tree.
    test::TempTree tree_;
    std::unique_ptr<test::AnalyticsIntake> intake_;
};

TEST_F(ReporterTest, EventsSentBeforeSetUpArriveAfterItWithThatMomentsProperties) {
    // Both variables stay set until the test ends, so they are in force when InitTelemetry reads
    // the system properties. Of the list "pt_BR:en" the first entry counts, cut down to "pt".
    ScopedEnv language("LANGUAGE", "pt_BR:en");
    ScopedEnv zone("TZ", "IST-5:30");  // 5.5 hours east of UTC
    EventReporter reporter;
    reporter.TrackEvent("downloader_startup", "", "");
    reporter.TrackPopClick("Privacy_Policy", "agree_to_install");
    // Without a set-up the events wait inside the reporter; handed_over counts those passed on to
    // the kit.
    EXPECT_EQ(reporter.handed_over(), 0u);
    EXPECT_FALSE(reporter.initialized());

    ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), reporter));
    const auto records = intake_->WaitAccepted(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(JsonField(records[0], "event"), "downloader_startup");
    EXPECT_EQ(JsonField(records[1], "event"), "pop_click");
    EXPECT_EQ(intake_->batches()[0].project, "UA_Orb_Web");
    EXPECT_EQ(intake_->batches()[0].address, "127.0.0.1");

    utsname un{};
    ASSERT_EQ(uname(&un), 0);
    const std::string release = un.release;
    // Cuts the kernel release before its second dot: "6.8.0-45-generic" has dots at 1 and 3, so
    // the first three characters, "6.8", remain. With fewer than two dots the search ends at npos
    // and the whole text is kept.
    const std::string major_minor = release.substr(0, release.find('.', release.find('.') + 1));
    const bool is64 = std::string(un.machine) == "x86_64" || std::string(un.machine) == "aarch64";
    // Raw JSON values, so the quotes count: osbit, oszone and pid must be numbers, the other
    // values strings. A pid sent as "1234" in quotes would fail.
    const std::pair<const char*, std::string> expected[] = {
        {"tid", "\"UA-Orb-Web\""},
        {"ostype", "\"linux\""},
        {"os_version", "\"" + major_minor + "\""},
        {"osbit", is64 ? "64" : "32"},
        {"oslang", "\"pt\""},
        {"oszone", "5"},
        {"downloader_ver", "\"1.0.0.1\""},
        {"pid", "1234"},
        {"pver", "\"2.5.0\""},
        {"psource", "\"web\""},
        {"pbrand", "\"Kestrelvane\""},
        {"plang", "\"ENG\""},
    };
    // Both events were tracked before the set-up, yet each must carry the full set of properties
    // that came with it.
    for (const auto& record : records) {
        for (const auto& [name, value] : expected)
            EXPECT_EQ(JsonRaw(record, std::string("properties.") + name), value) << name;
        EXPECT_EQ(JsonField(record, "distinct_id"), Product().client_sign);
        EXPECT_EQ(JsonField(record, "type"), "track");
        EXPECT_EQ(JsonField(record, "properties.$is_login_id"), "false");
        EXPECT_EQ(JsonField(record, "lib.$lib_version"), "0.8");
    }
    // The event without own properties carries the super properties and the kit's own only.
    EXPECT_EQ(JsonKeys(records[0], "properties").size(), std::size(kSuperNames) + 1);
    // The log is read after the stop. In the set-up line, result=[1] marks success; the refused
    // client signs further down give [0].
    EXPECT_TRUE(reporter.Stop());
    EXPECT_NE(LogText().find("sensors init tid=[UA-Orb-Web], result=[1]."), std::string::npos);
    EXPECT_NE(LogText().find("sensors, event=[pop_click]."), std::string::npos);
}

// Sends one event per table row from a single thread, so record i must belong to row i. Each row
// lists the event's own properties in wire order, which may differ from the order of the
// arguments.
TEST_F(ReporterTest, EachTrackOperationSendsItsPropertiesInTheirOrder) {
    struct Case {
        std::function<void(EventReporter&)> send;
        std::string event;
        // A vector of pairs rather than a map, because the order of the names is part of the
        // check.
        std::vector<std::pair<std::string, std::string>> own;  // name, JSON value
    };
    const std::vector<Case> cases = {
        {[](EventReporter& r) { r.TrackEvent("language_changed", "", ""); },
         "language_changed",
         {}},
        {[](EventReporter& r) { r.TrackEvent("downloader_web", "page", "thank_you_page"); },
         "downloader_web",
         {{"page", "\"thank_you_page\""}}},
        {[](EventReporter& r) { r.TrackPopClick("install_error_disk", "clean_disk"); },
         "pop_click",
         {{"page", "\"install_error_disk\""}, {"button", "\"clean_disk\""}}},
        {[](EventReporter& r) { r.TrackDns("dl.example.test", "127.0.0.2,127.0.0.3"); },
         "downloader_dns",
         {{"domain", "\"dl.example.test\""}, {"ip", "\"127.0.0.2,127.0.0.3\""}}},
        {[](EventReporter& r) { r.TrackCover("2.4.1", "downloader_cover_no"); },
         "downloader_cover",
         {{"cover_version", "\"2.4.1\""}, {"button", "\"downloader_cover_no\""}}},
        {[](EventReporter& r) { r.TrackStartProduct(42); },
         "start_product",
         {{"error_code", "42"}}},
        {[](EventReporter& r) {
             // The size does not fit in 32 bits and the error code is negative, so a narrowed or
             // unsigned field would change the value.
             r.TrackConfig("Kestrelvane", "kestrelvane.exe", 5000000000, "http://h/p.exe", "aa11",
                           "http://h/p64.exe", "bb22", -3);
         },
         "downloader_config",
         {{"name", "\"Kestrelvane\""},
          {"exe_name", "\"kestrelvane.exe\""},
          {"pkg_size", "5000000000"},
          {"pkg_url", "\"http://h/p.exe\""},
          {"pkg_md5", "\"aa11\""},
          {"x64_pkg_url", "\"http://h/p64.exe\""},
          {"x64_pkg_md5", "\"bb22\""},
          {"error_code", "-3"}}},
        {[](EventReporter& r) {
             // Times is passed before resumedown but goes out after it. The distinct values 3 and
             // 1 expose a swap: the record must say resumedown 1 and times 3.
             r.TrackDownload("depend", "finish", 3, 1, "cdn.example.test", 512, 20, 14);
         },
         "downloader_download",
         {{"type", "\"depend\""},
          {"state", "\"finish\""},
          {"domain", "\"cdn.example.test\""},
          {"resumedown", "1"},
          {"times", "3"},
          {"speed", "512"},
          {"duration", "20"},
          {"error_code", "14"}}},
        {[](EventReporter& r) { r.TrackInstall("donet", "begin", 2, 700, 9, 1603); },
         "downloader_install",
         {{"type", "\"donet\""},
          {"state", "\"begin\""},
          {"times", "2"},
          {"speed", "700"},
          {"duration", "9"},
          {"error_code", "1603"}}},
        {[](EventReporter& r) { r.TrackCrash("7F001000", "1000", "/opt/kv/kvorb", ".text", 11); },
         "downloader_crash",
         {{"crashaddr", "\"7F001000\""},
          {"crashoffset", "\"1000\""},
          {"crashfilename", "\"/opt/kv/kvorb\""},
          {"crashsection", "\".text\""},
          {"error_code", "11"}}},
    };
    EventReporter reporter;
    ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), reporter));
    for (const auto& c : cases) c.send(reporter);
    const auto records = intake_->WaitAccepted(cases.size());
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(JsonField(records[i], "event"), c.event);
        // Collects what is left once the shared properties and the kit's $is_login_id are taken
        // out. Comparing this list with the row's names catches extra, missing and reordered
        // properties; the value checks alone would not notice an extra one.
        std::vector<std::string> own_keys;
        for (const auto& key : JsonKeys(records[i], "properties")) {
            const bool super = std::find(std::begin(kSuperNames), std::end(kSuperNames), key) !=
                               std::end(kSuperNames);
            if (!super && key != "$is_login_id") own_keys.push_back(key);
        }
        std::vector<std::string> expected_keys;
        for (const auto& [name, value] : c.own) {
            expected_keys.push_back(name);
            EXPECT_EQ(JsonRaw(records[i], "properties." + name), value) << c.event << " " << name;
        }
        EXPECT_EQ(own_keys, expected_keys) << c.event;
    }
    // 64-bit sizes keep every digit on the wire.
    const auto batches = intake_->batches();
    EXPECT_TRUE(std::any_of(batches.begin(), batches.end(), [](const test::IntakeBatch& b) {
        return b.json.find("\"pkg_size\":5000000000") != std::string::npos;
    }));
    EXPECT_TRUE(reporter.Stop());
}

TEST_F(ReporterTest, LaterSetUpChangesProductPropertiesButNotTheSystemOnes) {
    EventReporter reporter;
    {
        // The scope ends right after the first set-up, so "de" is in force for that call alone. A
        // later "de" in a record can therefore only be a value kept from it.
        ScopedEnv language("LANGUAGE", "de");
        ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), reporter));
    }
    reporter.TrackEvent("downloader_startup", "", "");
    // The first event must have arrived before the second set-up. Were it still queued, it would
    // be open whether it carries the old or the new product values.
    ASSERT_EQ(intake_->WaitAccepted(1).size(), 1u);

    ScopedEnv language("LANGUAGE", "fr");
    TelemetryProduct changed = Product();
    changed.lang_code = "DEU";
    changed.version = "2.6.0";
    changed.installer_version = "1.0.0.2";
    // A different sign, project and tid are passed as well, to show that the second set-up reports
    // success but leaves these three as they were.
    changed.client_sign = "{other}";
    ASSERT_TRUE(InitTelemetry("Other_Project", "other-tid", changed, reporter));
    reporter.TrackEvent("language_changed", "", "");
    const auto records = intake_->WaitAccepted(2);
    ASSERT_EQ(records.size(), 2u);

    EXPECT_EQ(JsonField(records[0], "properties.plang"), "ENG");
    EXPECT_EQ(JsonField(records[1], "properties.plang"), "DEU");
    EXPECT_EQ(JsonField(records[1], "properties.pver"), "2.6.0");
    EXPECT_EQ(JsonField(records[1], "properties.downloader_ver"), "1.0.0.2");
    // Registered once, at the first set-up: tid and the machine's values stay as they were.
    EXPECT_EQ(JsonField(records[1], "properties.tid"), "UA-Orb-Web");
    EXPECT_EQ(JsonField(records[1], "properties.oslang"), "de");
    // The kit keeps its first set-up: distinct id and servers.
    EXPECT_EQ(JsonField(records[1], "distinct_id"), Product().client_sign);
    EXPECT_EQ(intake_->batches().back().project, "UA_Orb_Web");
    EXPECT_TRUE(reporter.Stop());
    // One set-up log line only.
    const std::string log = LogText();
    const std::size_t first = log.find("sensors init tid=");
    ASSERT_NE(first, std::string::npos);
    // The search resumes one character after the first match, so npos means that the text occurs
    // once.
    EXPECT_EQ(log.find("sensors init tid=", first + 1), std::string::npos);
}

TEST_F(ReporterTest, RefusedClientSignSendsNothingUntilAGoodOne) {
    // Two signs that the set-up refuses: an empty one and one of 256 characters.
    const std::string signs[] = {"", std::string(256, 'c')};
    for (const auto& sign : signs) {
        EventReporter reporter;
        reporter.TrackEvent("held", "", "");
        TelemetryProduct bad = Product();
        bad.client_sign = sign;
        EXPECT_FALSE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", bad, reporter)) << sign.size();
        // A refused set-up leaves the reporter as it was: not initialized, the event still held,
        // nothing sent.
        EXPECT_FALSE(reporter.initialized());
        EXPECT_EQ(reporter.handed_over(), 0u);
        EXPECT_TRUE(intake_->batches().empty());

        // The set-up is tried again at the next call; the held event then flows.
        ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), reporter));
        ASSERT_EQ(intake_->WaitAccepted(1).size(), 1u);
        EXPECT_EQ(JsonField(intake_->accepted_records()[0], "event"), "held");
        EXPECT_TRUE(reporter.Stop());
        // A fresh intake gives the next round an empty list of batches, which the check above
        // relies on. The certificates are taken from the old intake while it still exists, and the
        // new port has to go into the settings again.
        intake_ = std::make_unique<test::AnalyticsIntake>(intake_->certificates());
        ASSERT_GT(intake_->Start(), 0);
        UsePort(intake_->port());
    }
    EXPECT_NE(LogText().find("sensors init tid=[UA-Orb-Web], result=[0]."), std::string::npos);
}

TEST_F(ReporterTest, EventsAreDroppedAtStopWhenNeverSetUp) {
    EventReporter reporter;
    // No set-up follows, so the events are merely held. Stop must still return true, with none of
    // them handed to the kit.
    for (int i = 0; i < 5; ++i) reporter.TrackEvent("downloader_startup", "", "");
    EXPECT_TRUE(reporter.Stop());
    EXPECT_EQ(reporter.handed_over(), 0u);
    EXPECT_TRUE(intake_->batches().empty());
    EXPECT_EQ(tree_.Read("tmp/orb_sensors"), "");
    EXPECT_NE(LogText().find("sensors, exit thread."), std::string::npos);
}

TEST_F(ReporterTest, RecordsSurviveARestartWhileTheIntakeIsDown) {
    UsePort(test::ClosedPort());  // both hosts refuse
    {
        EventReporter first;
        ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), first));
        // Sends 101 events, numbered 0 to 100, one more than the kit keeps pending.
        for (int i = 0; i <= 100; ++i) first.TrackEvent("numbered", "n", std::to_string(i));
        // The count reaches 101 although no host answers: handed_over counts events given to the
        // kit, not events delivered.
        ASSERT_TRUE(WaitFor([&] { return first.handed_over() == 101; }));
        EXPECT_TRUE(first.Stop());
        // The 101st record pushed out the oldest.
        const auto pending = first.kit().PendingRecords();
        ASSERT_EQ(pending.size(), 100u);
        EXPECT_EQ(JsonField(pending.front(), "properties.n"), "1");
        EXPECT_EQ(JsonField(pending.back(), "properties.n"), "100");
    }
    EXPECT_NE(LogText().find("sensors flush failed! event=[numbered]"), std::string::npos);
    EXPECT_TRUE(intake_->batches().empty());

    // The port changes before the second reporter is set up, as the servers are fixed at that
    // moment. The first reporter is already destroyed, so its records can reach the second one
    // only through storage.
    UsePort(intake_->port());
    EventReporter second;
    ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), second));
    second.TrackEvent("downloader_startup", "", "");
    const auto records = intake_->WaitAccepted(100);
    // Records 1 to 100 were stored and the new event displaced 1, so 2 to 100 arrive, which is 99
    // records, followed by the new one. In the loop below, i = 0 expects "2" and i = 98 expects
    // "100".
    ASSERT_EQ(records.size(), 100u);
    // The stored records (the new one pushed out one more) and then the new event.
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(JsonField(records[i], "properties.n"), std::to_string(i + 2)) << i;
    EXPECT_EQ(JsonField(records[99], "event"), "downloader_startup");
    // With at most 30 records in a batch, the 100 records need at least four batches.
    for (const auto& batch : intake_->batches()) EXPECT_LE(batch.records.size(), 30u);
    EXPECT_TRUE(second.Stop());
    EXPECT_EQ(second.kit().PendingCount(), 0u);
}

TEST_F(ReporterTest, StopLetsTheSenderFinishQueuedEvents) {
    EventReporter reporter;
    ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), reporter));
    // Stop follows without waiting for handed_over, so that it meets events still in the queue.
    for (int i = 0; i < 20; ++i) reporter.TrackEvent("numbered", "n", std::to_string(i));
    ASSERT_TRUE(reporter.Stop());
    // The stop drains while the sender makes progress, within a bound; on a loaded machine the
    // bound may end it early. Either way nothing is lost: what was not delivered, in order, is
    // still queued for the next run.
    const auto records = intake_->accepted_records();
    EXPECT_GT(records.size(), 0u) << "the stop let the sender send";
    // Each event is either accepted or pending: if 14 were accepted, 6 must remain. The loop below
    // adds that the accepted ones are the oldest, numbered from 0 without a gap.
    EXPECT_EQ(records.size() + reporter.kit().PendingCount(), 20u);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(JsonField(records[i], "properties.n"), std::to_string(i));
    EXPECT_NE(LogText().find("sensors, exit thread."), std::string::npos);
}

// An intake that accepts and never answers: the stop ends the request on its way, the sender
// thread ends (so nothing of ours is inside the network libraries when the process exits), and
// the records stay for the next run.
TEST_F(ReporterTest, StopEndsASenderStuckOnTheNetworkAndKeepsItsRecords) {
    // A listener that never accepts: connections complete in its backlog, TLS never answers.
    int port = 0;
    // Fills in the port it listens on. The descriptor stays open until the end of the test, so
    // connections keep hanging instead of being refused.
    const int fd = test::ListenWithoutAccepting(&port);
    ASSERT_GE(fd, 0);
    UsePort(port);

    EventReporter reporter;
    ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), reporter));
    for (int i = 0; i < 4; ++i) reporter.TrackEvent("numbered", "n", std::to_string(i));
    EXPECT_TRUE(reporter.Stop()) << "the sender ended while the intake still hangs";
    // All four remain, including any that were in the request cut short: a record leaves the queue
    // only once the intake has accepted it.
    EXPECT_EQ(reporter.kit().PendingCount(), 4u);
    EXPECT_NE(LogText().find("sensors, exit thread."), std::string::npos);
    ::close(fd);
}

TEST_F(ReporterTest, CallersOnManyThreadsLoseNoEvent) {
    EventReporter reporter;
    ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), reporter));
    // Each thread gets its own copy of t, since the loop variable changes while the threads run.
    // The numbers t * 100 + i never collide: thread 2 sends 200 to 219.
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&reporter, t] {
            for (int i = 0; i < 20; ++i)
                reporter.TrackEvent("numbered", "n", std::to_string(t * 100 + i));
        });
    for (auto& c : callers) c.join();
    // Waits for all 80 before stopping, because Stop drains within a bound and could otherwise
    // leave some for a later run.
    ASSERT_TRUE(WaitFor([&] { return reporter.handed_over() == 80; }));
    EXPECT_TRUE(reporter.Stop());
    std::vector<std::string> seen;
    for (const auto& r : intake_->accepted_records()) seen.push_back(JsonField(r, "properties.n"));
    // The threads interleave freely, so arrival order means nothing here. Both lists are sorted as
    // text, "100" before "2", and then compared; a lost or doubled event makes them differ.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(t * 100 + i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

// Sends one event before the set-up and one after it to the simulator, then reads its journal.
// This test has no fixture, so it loads and resets the settings itself.
TEST(ReporterWithSimulator, QueuedEventsReachTheVendorsIntake) {
    test::TempTree tree;
    const test::TestCertificates certs =
        test::MakeTestCertificates(tree.Path("simcerts"), {"127.0.0.1", "127.0.0.2"});
    test::VendorSim sim;
    // Port 0 lets the system pick a free one, which is read back from the listener for the
    // settings below. The certificate paths are spliced in between pieces of raw string.
    ASSERT_TRUE(
        sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0,"tls":{"cert":")" +
                  certs.server_cert_path + R"(","key":")" + certs.server_key_path + R"("}}]})"))
        << sim.error();
    ASSERT_TRUE(Settings::LoadFromXml(
        "<settings><analytics_host_primary>127.0.0.1</analytics_host_primary>"
        "<analytics_host_secondary>127.0.0.2</analytics_host_secondary><analytics_port>" +
        std::to_string(sim.Listener("a").port) + "</analytics_port><extra_ca_file>" +
        certs.ca_cert_path + "</extra_ca_file></settings>"));

    EventReporter reporter;
    reporter.TrackEvent("downloader_startup", "", "");
    ASSERT_TRUE(InitTelemetry("UA_Orb_Web", "UA-Orb-Web", Product(), reporter));
    reporter.TrackDownload("product", "begin", 1, 0, "dl.example.test", 0, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return reporter.handed_over() == 2; }));
    EXPECT_TRUE(reporter.Stop());

    std::vector<std::string> events;
    for (const auto& hit : sim.Journal("analytics")) {
        EXPECT_EQ(hit.status, 200);
        EXPECT_EQ(hit.Field("error"), "");
        EXPECT_EQ(hit.Field("project"), "UA_Orb_Web");
        EXPECT_EQ(hit.Field("gzip"), "1");
        EXPECT_EQ(hit.Header("User-Agent"), "SensorsAnalytics CPP SDK 0.8");
        // The journal is read by index until a record is missing. Events from all hits go into one
        // list, so the comparison holds whether the two arrived in one batch or in two.
        for (int i = 0; hit.HasField("records." + std::to_string(i)); ++i) {
            const std::string at = "records." + std::to_string(i);
            events.push_back(hit.Field(at + ".event"));
            EXPECT_EQ(hit.Field(at + ".distinct_id"), Product().client_sign);
            EXPECT_EQ(hit.Field(at + ".properties.pid"), "1234");
            EXPECT_EQ(hit.Field(at + ".properties.ostype"), "linux");
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"downloader_startup", "downloader_download"}));
    Settings::Reset();
}

TEST(InitTelemetryValues, ServerListComesFromTheSettings) {
    struct Case {
        std::string primary, secondary, port, project;
        std::vector<std::string> servers;
    };
    // The primary host comes first and an empty host is left out, so two empty hosts give an empty
    // list. A port that is empty, not wholly a number ("80x"), above 65535 ("70000") or zero falls
    // back to 8106.
    const Case cases[] = {
        {"sa1.example.test",
         "sa2.example.test",
         "8106",
         "UA_Orb_Web",
         {"https://sa1.example.test:8106/sa?project=UA_Orb_Web",
          "https://sa2.example.test:8106/sa?project=UA_Orb_Web"}},
        {"sa1.example.test",
         "",
         "9000",
         "UA_Orb_Web",
         {"https://sa1.example.test:9000/sa?project=UA_Orb_Web"}},
        {"",
         "sa2.example.test",
         "9000",
         "UA_Orb_Web",
         {"https://sa2.example.test:9000/sa?project=UA_Orb_Web"}},
        {"", "", "8106", "UA_Orb_Web", {}},
        {"sa1.example.test", "", "", "P", {"https://sa1.example.test:8106/sa?project=P"}},
        {"sa1.example.test", "", "80x", "P", {"https://sa1.example.test:8106/sa?project=P"}},
        {"sa1.example.test", "", "70000", "P", {"https://sa1.example.test:8106/sa?project=P"}},
        {"sa1.example.test", "", "0", "P", {"https://sa1.example.test:8106/sa?project=P"}},
        // The project cannot add query parameters of its own.
        {"sa1.example.test",
         "",
         "8106",
         "a&b=c d",
         {"https://sa1.example.test:8106/sa?project=a%26b%3Dc%20d"}},
    };
    // The project goes straight to AnalyticsServers and not through the XML, so its "&" needs no
    // escaping here.
    for (const auto& c : cases) {
        ASSERT_TRUE(Settings::LoadFromXml("<settings><analytics_host_primary>" + c.primary +
                                          "</analytics_host_primary><analytics_host_secondary>" +
                                          c.secondary +
                                          "</analytics_host_secondary><analytics_port>" + c.port +
                                          "</analytics_port></settings>"));
        EXPECT_EQ(AnalyticsServers(c.project), c.servers)
            << c.primary << "|" << c.secondary << "|" << c.port;
    }
    Settings::Reset();
}

TEST(InitTelemetryValues, ProductPropertiesWithTheirTypes) {
    struct Case {
        std::string product_id, installer_version;
        std::int32_t pid;
        std::string downloader_ver;
    };
    // The pid takes the leading digits, so "77x" gives 77, unlike the port, which must be a number
    // as a whole. Text without leading digits and values beyond 32 bits give 0, while a minus sign
    // is kept.
    const Case cases[] = {
        {"1234", "1.0.0.1", 1234, "1.0.0.1"},
        {"", "", 0, "3.0.5"},  // no version of its own: the fixed fallback
        {"abc", "2.0.0.0", 0, "2.0.0.0"},
        {"77x", "2.0.0.0", 77, "2.0.0.0"},
        {"99999999999", "2.0.0.0", 0, "2.0.0.0"},  // does not fit 32 bits
        {"-5", "2.0.0.0", -5, "2.0.0.0"},
    };
    for (const auto& c : cases) {
        TelemetryProduct p = Product();
        p.product_id = c.product_id;
        p.installer_version = c.installer_version;
        const AnalyticsProperties props = TelemetryProductProperties(p);
        std::vector<std::string> names;
        for (const auto& entry : props) names.push_back(entry.first);
        // The order is checked too, because the lines below pick the values by position.
        EXPECT_EQ(names, (std::vector<std::string>{"downloader_ver", "pid", "pver", "psource",
                                                   "pbrand", "plang"}));
        // std::get throws when the property holds another type, so these lines check the type as
        // well as the value.
        EXPECT_EQ(std::get<std::string>(props[0].second), c.downloader_ver) << c.product_id;
        EXPECT_EQ(std::get<std::int32_t>(props[1].second), c.pid) << c.product_id;
        EXPECT_EQ(std::get<std::string>(props[5].second), "ENG");
    }
}

TEST(InitTelemetryValues, SystemPropertiesFollowTheLocaleAndZone) {
    struct Case {
        const char* tz;
        const char* language;
        std::int32_t zone;
        std::string lang;
    };
    // In a POSIX TZ string a positive offset lies west of UTC, so the sign flips: "EST5EDT" gives
    // -5 and "JST-9" gives 9. Half hours are cut toward zero, so "NST3:30", which is -3.5, gives
    // -3 and not -4.
    const Case cases[] = {
        {"UTC0", "en_US", 0, "en"},
        {"EST5EDT,M3.2.0,M11.1.0", "de_DE:en", -5, "de"},  // standard time, also in summer
        {"IST-5:30", "pt_BR", 5, "pt"},                    // whole hours: the half hour is cut
        {"NST3:30", "fr", -3, "fr"},
        {"JST-9", "ja_JP", 9, "ja"},
    };
    for (const auto& c : cases) {
        // Set anew in each round and put back at its end, so no case sees the values of the one
        // before.
        ScopedEnv zone("TZ", c.tz);
        ScopedEnv language("LANGUAGE", c.language);
        const AnalyticsProperties props = TelemetrySystemProperties("UA-Orb-Web");
        std::vector<std::string> names;
        for (const auto& entry : props) names.push_back(entry.first);
        EXPECT_EQ(names, (std::vector<std::string>{"tid", "ostype", "os_version", "osbit", "oslang",
                                                   "oszone"}));
        // Positions 2 and 3, os_version and osbit, depend on the machine and are left to the first
        // test, which compares them with uname.
        EXPECT_EQ(std::get<std::string>(props[0].second), "UA-Orb-Web");
        EXPECT_EQ(std::get<std::string>(props[1].second), "linux");
        EXPECT_EQ(std::get<std::string>(props[4].second), c.lang) << c.language;
        EXPECT_EQ(std::get<std::int32_t>(props[5].second), c.zone) << c.tz;
    }
}

}  // namespace
}  // namespace orb
