// The track report store and SendTrackReport against the vendor simulator: what is posted, what
// is saved in the temporary folder, and when nothing at all leaves the process.
#include "telemetry/track_report.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread.h"
#include "tests/support/loopback_server.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "app/sys_info.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace {

namespace fs = std::filesystem;
using orb::TrackReport;
using orb::test::JournalRecord;
using orb::test::VendorSim;
using Members = std::vector<std::pair<std::string, std::string>>;

// Contains braces, so the tests that read it back from the query string also check that these
// survive the trip.
constexpr const char* kSign = "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4dG}";

// The members of a JSON object in document order (string values; others as "<type>").
Members ParseMembers(const std::string& text) {
    Members out;
    // Text that does not parse gives a null pointer; the loop then runs zero times, cJSON_Delete
    // accepts null, and the caller sees an empty list.
    cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, json) {
        out.emplace_back(item->string, cJSON_IsString(item) ? item->valuestring : "<not a string>");
    }
    cJSON_Delete(json);
    return out;
}

std::vector<std::string> Keys(const Members& members) {
    std::vector<std::string> keys;
    for (const auto& m : members) keys.push_back(m.first);
    return keys;
}

// First match wins, and a missing key gives "<absent>", which Has relies on.
std::string Value(const Members& members, const std::string& key) {
    for (const auto& [k, v] : members)
        if (k == key) return v;
    return "<absent>";
}

// A member whose value is empty counts as present; the sentinel text alone means missing.
bool Has(const Members& members, const std::string& key) { return Value(members, key) != "<absent>"; }

// The document's members after the store's fields, in order.
const std::vector<std::string> kTail = {
    "winver", "winbits", "iever", "orbstart", "orbend", "downstate", "installstate", "cdniplist", "cdnurllist",
    "bindtasks", "binddownfail", "bindinstallfail", "binddowntime", "bindinstalltime", "crash", "crashcode",
    "crashattr", "crashoffset", "crashfilename", "crashsection", "timezone", "syslcid", "srceensize", "orbclose",
    "remark1", "remark2", "remark3", "orbtrackid"};

// Builds the key order of a whole document. field_keys must be given sorted, since they are taken
// in the order passed. Keys equal to one of the four identity members are skipped: for
// client_sign, product_id, serverxmlmd5 and startupproduct the result is 4 + 3 + 28 = 35 keys.
// kTail is appended without such a check, so a field named like one of its keys would be listed
// twice.
std::vector<std::string> ExpectedKeys(const std::vector<std::string>& field_keys) {
    std::vector<std::string> keys = {"product_id", "orbver", "orbversion", "orbnamepid"};
    for (const auto& k : field_keys)
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    keys.insert(keys.end(), kTail.begin(), kTail.end());
    return keys;
}

// A loopback port nothing listens on.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the zeroed address, so the kernel picks a free one, which
    // getsockname then reads back. As listen is not called, a connection to that port is refused.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Formats local time as 14 digits, the form used in the names of saved reports. The result depends
// on the TZ in force at the time of the call.
std::string StampAt(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
    return buffer;
}

// TrackReport is one instance for the whole process, so the fixture clears it before and after
// each test. It also restores the two other pieces of process state that tests change, the TZ
// variable and the settings.
class TrackReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        // had_tz_ keeps an unset variable apart from an empty one, so TearDown can unset it again.
        old_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        ASSERT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file></extra_ca_file></settings>"));
        TrackReport::Instance().ResetForTest();
    }
    void TearDown() override {
        TrackReport::Instance().ResetForTest();
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own copy of the zone data; this makes it read the restored
        // variable.
        tzset();
        orb::Settings::Reset();
    }

    // Saved reports in the temporary folder whose name starts with prefix: (name, content).
    std::vector<std::pair<std::string, std::string>> Saved(const std::string& prefix) const {
        std::vector<std::pair<std::string, std::string>> out;
        // Directory order is unspecified, so the result is sorted below. Links are left out, which
        // keeps a planted link's target from being read as if it were a report.
        for (const auto& e : fs::directory_iterator(tree_.Path("tmp"))) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && !e.is_symlink()) out.emplace_back(name, tree_.Read("tmp/" + name));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The simulator's address is known only after Start, so the host is set second. On failure the
    // caller's ASSERT can print sim_.error().
    bool StartSim() {
        if (!sim_.Start()) return false;
        TrackReport::Instance().SetTrackServerHost(sim_.Url("/"));
        return true;
    }

    orb::test::TempTree tree_;
    VendorSim sim_;
    std::string old_tz_;
    bool had_tz_ = false;
};

// ---- the store ------------------------------------------------------------------------------------

TEST_F(TrackReportTest, FieldsKeepNumbersAsUnsignedOrWholeDecimalText) {
    // The argument's type picks the rendering, hence the explicit types below. A 32-bit value is
    // written as unsigned, so -1 becomes 4294967295, while a 64-bit value keeps its sign, so -5
    // stays "-5".
    TrackReport& t = TrackReport::Instance();
    struct Case {
        const char* key;
        std::string expected;
    } cases[] = {{"i32_minus_one", "4294967295"}, {"i32_max", "2147483647"}, {"i64_big", "5368709120"},
                 {"i64_negative", "-5"}, {"text", "web"}};
    t.SetTrackField("i32_minus_one", std::int32_t{-1});
    t.SetTrackField("i32_max", std::int32_t{2147483647});
    t.SetTrackField("i64_big", std::int64_t{5368709120LL});
    t.SetTrackField("i64_negative", std::int64_t{-5});
    t.SetTrackField("text", "web");
    for (const Case& c : cases) EXPECT_EQ(t.GetTrackField(c.key), c.expected) << c.key;

    t.SetTrackField("text", "replaced");
    EXPECT_EQ(t.GetTrackField("text"), "replaced");
    EXPECT_EQ(t.GetTrackField("absent"), "");
    EXPECT_EQ(t.Fields().count("absent"), 0u);  // reading does not create the key
}

// Duplicates are found by the formed text, not by the name. "retry" with 1, 2, 3 and 2 again
// leaves three remarks, and "filemd5_3" appears twice because the third argument puts quotes
// around the value in one of them. Order is that of first appearance.
TEST_F(TrackReportTest, RemarksAreFormedOnceEach) {
    TrackReport& t = TrackReport::Instance();
    t.AddTrackRemark("install_err_3", "-2", false);
    t.AddTrackRemark("filemd5_3", "abc", true);
    t.AddTrackRemark("install_err_3", "-2", false);  // the same text again
    t.AddTrackRemark("filemd5_3", "abc", false);     // unquoted: a different text
    for (const char* retry : {"1", "2", "3", "2"}) t.AddTrackRemark("retry", retry, false);
    const std::vector<std::string> expected = {"{\"install_err_3\":-2}", "{\"filemd5_3\":\"abc\"}",
                                               "{\"filemd5_3\":abc}",    "{\"retry\":1}",
                                               "{\"retry\":2}",          "{\"retry\":3}"};
    EXPECT_EQ(t.Remarks(), expected);
}

TEST_F(TrackReportTest, EventMessagesBecomeRecordsOrAreDropped) {
    // The record is cut out of the message as text, not parsed as JSON. The first seven
    // characters, here {"abc":, are dropped; the event marker becomes a colon and the time and
    // data markers become commas inside one string. What follows the data value is copied as it
    // stands, so a message without a closing brace gives a record without one.
    const std::string example = R"({"abc":"1234","event":"open","time":"1700000000","data":"ok"})";
    // Pads the data part so that the whole message has n UTF-16 characters.
    auto sized = [](std::size_t n, const std::string& unit) {
        std::string head = R"({"abc":"1234","event":"open","time":"1","data":")";
        std::string msg = head;
        // The head is plain ASCII, so its byte count of 48 is also its UTF-16 length; with the
        // closing two characters the padding starts from 50.
        std::size_t units = head.size() + 2;  // the closing "}
        while (units < n) {
            msg += unit;
            // U+1F600 takes two UTF-16 units. Asked for 257, the loop goes from 50 in steps of two
            // and ends at 258, with 104 such characters. Counted as single characters the message
            // would be 154 long and would be kept.
            units += unit == "\xF0\x9F\x98\x80" ? 2 : 1;
        }
        return msg + "\"}";
    };
    struct Case {
        const char* name;
        std::string message;
        const char* record;  // nullptr: dropped
    } cases[] = {
        {"the example", example, R"({"1234":"open,1700000000,ok"})"},
        {"first seven characters dropped whatever they are", R"(XXXXXXX"id","event":"e","time":"t","data":"d")",
         R"({"id":"e,t,d")"},
        {"seven UTF-16 characters, not bytes", "{\"\xC3\xA9\xC3\xA9\xC3\xA9\":\"1234\",\"event\":\"e\",\"time\":\"t\",\"data\":\"d\"}",
         R"({"1234":"e,t,d"})"},
        {"first occurrence of each marker", R"({"abc":"1","event":"a","event":"b","time":"t","data":"d","data":"x"})",
         R"({"1":"a","event":"b,t,d","data":"x"})"},
        {"256 characters kept", sized(256, "x"), ""},
        {"256 characters of two bytes kept", sized(256, "\xC3\xA9"), ""},
        {"257 characters dropped", sized(257, "x"), nullptr},
        {"astral characters count twice", sized(257, "\xF0\x9F\x98\x80"), nullptr},
        {"no time marker", R"({"abc":"1234","event":"open","data":"ok"})", nullptr},
        {"no event marker", R"({"abc":"1234","time":"1","data":"ok"})", nullptr},
        {"no data marker", R"({"abc":"1234","event":"open","time":"1"})", nullptr},
        {"markers out of order", R"({"abc":"1","data":"d","time":"t","event":"e"})", nullptr},
        {"event marker inside the dropped characters", R"(,"event","time":"t","data":"d")", nullptr},
        {"empty", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackReport& t = TrackReport::Instance();
        // Clears the event of the previous case, so the size check below sees one message at a
        // time.
        t.ResetForTest();
        t.AddTrackEvent(c.message);
        if (!c.record) {
            EXPECT_TRUE(t.Events().empty());
            continue;
        }
        ASSERT_EQ(t.Events().size(), 1u);
        // An empty expected record means the message must be kept, but its long text is not
        // compared.
        if (*c.record) {
            EXPECT_EQ(t.Events()[0], c.record);
        }
    }
}

// The limit keeps the oldest records: with 101 messages the one numbered 100 is dropped, and 0 to
// 99 stay in order.
TEST_F(TrackReportTest, AtMostOneHundredEventRecords) {
    TrackReport& t = TrackReport::Instance();
    for (int i = 0; i < 101; ++i)
        t.AddTrackEvent(R"({"abc":")" + std::to_string(i) + R"(","event":"e","time":"t","data":"d"})");
    const auto events = t.Events();
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(events.front(), R"({"0":"e,t,d"})");
    EXPECT_EQ(events.back(), R"({"99":"e,t,d"})");
}

TEST_F(TrackReportTest, CdnCountsFromManyThreads) {
    TrackReport& t = TrackReport::Instance();
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        // k is captured by value, since the loop variable changes while the threads run; t refers
        // to the shared store they all write to.
        threads.emplace_back([&t, k] {
            for (int i = 0; i < 500; ++i) {
                // Four of the eight threads use each address, so 4 x 500 = 2000 is expected for
                // both; a lost update would make a count smaller. Each thread has its own IP,
                // counted 500 times.
                t.CountCdnUrl(k % 2 ? "http://b.test/p" : "http://a.test/p");
                t.CountCdnIp("10.0.0." + std::to_string(k));
                // All threads add the same three texts, so a duplicate check that was not atomic
                // with the insertion could leave more than three remarks.
                t.AddTrackRemark("retry", std::to_string(i % 3), false);
            }
        });
    }
    // All writers have to finish before the totals are read.
    for (auto& th : threads) th.join();
    const orb::CdnCounts urls = t.CdnUrls();
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls.at("http://a.test/p"), 2000u);
    EXPECT_EQ(urls.at("http://b.test/p"), 2000u);
    EXPECT_EQ(t.CdnIps().size(), 8u);
    EXPECT_EQ(t.CdnIps().at("10.0.0.3"), 500u);
    EXPECT_EQ(t.Remarks().size(), 3u);
}

// Whichever setter names an id first creates its record, and the parts not set keep their
// defaults. Ids are taken as a number or as decimal text, and both reach the same record: "4321"
// and 4321 give one entry.
TEST_F(TrackReportTest, DependentRecordsStartWithDefaults) {
    TrackReport& t = TrackReport::Instance();
    t.SetDependentDownCode(77, 9);
    t.MarkDependent("4321", true);
    t.SetDependentTimes(4321, 10, 20, 30, 40);
    t.SetDependentInstallCode(4321, 5);
    t.SetDependentDigests("77", "d1,d2");
    const auto deps = t.Dependents();
    ASSERT_EQ(deps.size(), 2u);
    const orb::DependentRecord& a = deps.at(77);
    EXPECT_FALSE(a.force);
    EXPECT_EQ(a.download_code, 9);
    EXPECT_EQ(a.install_code, 0);
    EXPECT_EQ(a.download_start, 0);
    EXPECT_EQ(a.digests, "d1,d2");
    const orb::DependentRecord& b = deps.at(4321);
    EXPECT_TRUE(b.force);
    EXPECT_EQ(b.download_start, 10);
    EXPECT_EQ(b.download_end, 20);
    EXPECT_EQ(b.install_start, 30);
    EXPECT_EQ(b.install_end, 40);
    EXPECT_EQ(b.install_code, 5);
    EXPECT_EQ(b.digests, "");
}

// ---- sending --------------------------------------------------------------------------------------

TEST_F(TrackReportTest, NormalRunPostsAndSavesOneReport) {
    ASSERT_TRUE(StartSim()) << sim_.error();
    // Gives the run a Chinese locale, which the report shows as syslcid 2052.
    tree_.Write("sysroot/etc/default/locale", "LANG=zh_CN.UTF-8\n");
    setenv("TZ", "CST-8", 1);  // local standard time is UTC+8
    // Needed after setenv so that local time follows the new zone in this process.
    tzset();
    TrackReport& t = TrackReport::Instance();
    t.SetTrackField("product_id", "1234");
    t.SetTrackField("client_sign", kSign);
    t.SetTrackField("channel", "web");
    t.SetTrackField("closetype", std::int32_t{3});
    t.SetTrackField("downstatus", std::int32_t{3});
    t.SetTrackField("downcode", std::int32_t{0});
    t.SetTrackField("installstatus", std::int32_t{2});
    t.SetTrackField("installcode", std::int32_t{5});
    t.SetTrackField("packagesize", std::int64_t{5368709120LL});
    t.SetTrackField("retrytips", std::int32_t{-1});
    t.AddTrackRemark("retry", "1", false);
    // An exact repeat, so remark1 must show the retry once.
    t.AddTrackRemark("retry", "1", false);
    t.AddTrackRemark("filemd5_3", "abc", true);
    t.AddTrackEvent(R"({"abc":"1234","event":"open","time":"1700000000","data":"ok"})");
    t.CountCdnUrl("http://dl.b.test/setup.exe");
    t.CountCdnUrl("http://dl.a.test/setup.exe");
    // The second count of the same address must not repeat it in cdnurllist, which is sorted and
    // so starts with the a.test address although that one was counted later.
    t.CountCdnUrl("http://dl.b.test/setup.exe");
    t.MarkDependent(4321, true);
    t.SetTrackId("kvtrk-1234");
    t.SetScreenSize(1920, 1080);
    // Without this mark SendTrackReport posts and saves nothing.
    t.SetAgreedMark();

    // The two clock readings enclose the send, so the end and close times in the document can be
    // checked without knowing the exact second.
    const std::time_t before = std::time(nullptr);
    t.SendTrackReport();
    const std::time_t after = std::time(nullptr);

    // SendTrackReport returns after the request is done, so the journal can be read straight away.
    const auto tracks = sim_.Journal("track");
    ASSERT_EQ(tracks.size(), 1u);
    const JournalRecord& r = tracks[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/rest/v2/downloader/track");
    EXPECT_EQ(r.Param("client_sign"), kSign);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");

    const Members m = ParseMembers(r.body);
    // product_id is listed as a field but appears once, at the front, because ExpectedKeys skips
    // identity members.
    EXPECT_EQ(Keys(m), ExpectedKeys({"channel", "client_sign", "closetype", "downcode", "downstatus", "installcode",
                                     "installstatus", "packagesize", "product_id", "retrytips"}));
    EXPECT_EQ(Value(m, "product_id"), "1234");
    EXPECT_EQ(Value(m, "orbver"), "204");
    EXPECT_EQ(Value(m, "orbversion"), orb::GetOwnVersion());
    EXPECT_EQ(Value(m, "orbnamepid"), "");  // the test program's name has no digits
    EXPECT_EQ(Value(m, "retrytips"), "4294967295");
    EXPECT_EQ(Value(m, "packagesize"), "5368709120");
    // Download status 3 gives "1000". Install status 2 with code 5 gives "2002" on the next line.
    EXPECT_EQ(Value(m, "downstate"), "1000");
    EXPECT_EQ(Value(m, "installstate"), "2002");
    EXPECT_EQ(Value(m, "cdniplist"), "-");
    EXPECT_EQ(Value(m, "cdnurllist"), "http://dl.a.test/setup.exe,http://dl.b.test/setup.exe");
    // The dependent was only marked, so its flag is 1 and the codes and times in the lists that
    // follow are 0.
    EXPECT_EQ(Value(m, "bindtasks"), "4321,1");
    EXPECT_EQ(Value(m, "binddownfail"), "4321,0");
    EXPECT_EQ(Value(m, "bindinstallfail"), "4321,0");
    EXPECT_EQ(Value(m, "binddowntime"), "4321:0,0");
    EXPECT_EQ(Value(m, "remark1"), R"({"retry":1},{"filemd5_3":"abc"})");
    EXPECT_EQ(Value(m, "remark2"), R"({"1234":"open,1700000000,ok"})");
    EXPECT_EQ(Value(m, "remark3"), "");
    EXPECT_EQ(Value(m, "orbtrackid"), "kvtrk-1234");
    EXPECT_EQ(Value(m, "crash"), "0");
    EXPECT_EQ(Value(m, "timezone"), "8");
    EXPECT_EQ(Value(m, "syslcid"), "2052");
    EXPECT_EQ(Value(m, "srceensize"), "1920*1080");
    EXPECT_EQ(Value(m, "winbits"), orb::IsWow64() ? "64" : "32");
    EXPECT_EQ(Value(m, "orbstart"), std::to_string(t.StartTime()));
    const long long end = std::atoll(Value(m, "orbend").c_str());
    const long long close_time = std::atoll(Value(m, "orbclose").c_str());
    EXPECT_GE(end, before);
    EXPECT_LE(end, close_time);
    EXPECT_LE(close_time, after);

    const auto saved = Saved("ORB_1234_T");
    ASSERT_EQ(saved.size(), 1u);
    // The name is the prefix, a stamp of 14 digits and the five characters of ".json".
    EXPECT_EQ(saved[0].first.size(), std::string("ORB_1234_T").size() + 14 + 5);
    EXPECT_EQ(saved[0].first.substr(saved[0].first.size() - 5), ".json");
    EXPECT_EQ(saved[0].second, r.body);  // the same text, no byte-order mark
}

TEST_F(TrackReportTest, NormalRunStateCodesFromTheFields) {
    ASSERT_TRUE(StartSim()) << sim_.error();
    struct Case {
        const char* name;
        // The codes go in through the text fields, as in a real run, so each case covers the way
        // from stored text back to a number as well as the code chosen from it.
        std::vector<std::pair<const char*, std::int32_t>> fields;
        bool crashed;
        const char* downstate;
        const char* installstate;
    } cases[] = {
        {"nothing recorded", {}, false, "1017", "2005"},
        {"download failed with 7", {{"downstatus", 2}, {"downcode", 7}}, false, "1007", "2005"},
        {"download failed with 123", {{"downstatus", 2}, {"downcode", 123}}, false, "10123", "2005"},
        {"installer returned 1", {{"downstatus", 3}, {"installstatus", 2}, {"installcode", 1}}, false, "1000", "2001"},
        {"still running when closed", {{"downstatus", 1}, {"installstatus", 1}}, false, "1015", "2004"},
        {"still running at a crash", {{"downstatus", 1}, {"installstatus", 1}}, true, "1016", "2004"},
        // A negative code is stored as its unsigned 32 bits and read back as the same number.
        {"negative code", {{"downstatus", 2}, {"downcode", -1}}, false, "10-1", "2005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackReport& t = TrackReport::Instance();
        // The store is cleared for each case, so a field from the case before cannot leak in; the
        // server host is then set again.
        t.ResetForTest();
        t.SetTrackServerHost(sim_.Url("/"));
        t.SetTrackField("client_sign", kSign);
        t.SetTrackField("product_id", "1234");
        for (const auto& [key, value] : c.fields) t.SetTrackField(key, value);
        // The crash flag comes from the crash record, not from a field; with it the running
        // download reads "1016" instead of "1015".
        if (c.crashed) {
            orb::CrashRecord crash;
            crash.crashed = true;
            crash.code = 11;
            t.SetCrashRecord(crash);
            t.SetTrackField("closetype", std::int32_t{5});
        }
        t.SetAgreedMark();
        // The simulator runs through all cases and its journal keeps growing, so the new report is
        // found by counting from here.
        const std::size_t seen = sim_.Journal("track").size();
        t.SendTrackReport();
        const auto tracks = sim_.Journal("track");
        ASSERT_EQ(tracks.size(), seen + 1);
        const Members m = ParseMembers(tracks.back().body);
        EXPECT_EQ(Value(m, "downstate"), c.downstate);
        EXPECT_EQ(Value(m, "installstate"), c.installstate);
        // The five fields a normal report reads are always present, empty when never set.
        for (const char* key : {"downstatus", "downcode", "installstatus", "installcode"}) EXPECT_TRUE(Has(m, key)) << key;
        // With no fields set, the report still writes downcode, as empty text and not as "0".
        if (c.fields.empty()) {
            EXPECT_EQ(Value(m, "downcode"), "");
        }
        EXPECT_EQ(Value(m, "crash"), c.crashed ? "1" : "0");
    }
}

// In a fork run each dependent gets a report of its own, in which its id takes the place of the
// product. The states come from its record: code 9 for 300 gives "1009", and install code 1 for
// 200 gives "2001". A code of 0 counts as success, hence "1000" and "2000".
TEST_F(TrackReportTest, ForkRunSendsOneReportPerDependentAscending) {
    ASSERT_TRUE(StartSim()) << sim_.error();
    TrackReport& t = TrackReport::Instance();
    t.SetTrackField("product_id", "1234");
    t.SetTrackField("client_sign", kSign);
    // Marked in descending order, so the ascending order of the reports cannot be the order of
    // insertion.
    t.MarkDependent(300, false);
    t.MarkDependent(200, true);
    t.SetDependentDigests(300, "md5a,md5b");
    t.SetDependentDownCode(300, 9);
    t.SetDependentInstallCode(200, 1);
    t.SetDependentTimes(200, 10, 20, 30, 40);
    t.CountCdnIp("127.0.0.1");
    t.SetForkedMark();
    t.SetAgreedMark();
    t.SendTrackReport();

    const auto tracks = sim_.Journal("track");
    ASSERT_EQ(tracks.size(), 2u);
    struct Expect {
        const char* id;
        const char* digests;
        const char* downstate;
        const char* installstate;
    } expected[] = {{"200", "", "1000", "2001"}, {"300", "md5a,md5b", "1009", "2000"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].id);
        const Members m = ParseMembers(tracks[i].body);
        // serverxmlmd5 and startupproduct were not set by the test; sending adds them to the
        // fields for each dependent.
        EXPECT_EQ(Keys(m), ExpectedKeys({"client_sign", "product_id", "serverxmlmd5", "startupproduct"}));
        EXPECT_EQ(Value(m, "product_id"), expected[i].id);
        // Here the member holds the dependent's id, not the digits of the executable's name.
        EXPECT_EQ(Value(m, "orbnamepid"), expected[i].id);
        EXPECT_EQ(Value(m, "startupproduct"), expected[i].id);
        EXPECT_EQ(Value(m, "serverxmlmd5"), expected[i].digests);
        EXPECT_EQ(Value(m, "downstate"), expected[i].downstate);
        EXPECT_EQ(Value(m, "installstate"), expected[i].installstate);
        EXPECT_EQ(Value(m, "cdniplist"), "127.0.0.1");
        // The lists of dependents stay empty even though the store holds two, and the times set
        // for 200 do not appear. The CDN list, in contrast, is shared by both reports.
        EXPECT_EQ(Value(m, "bindtasks"), "");
        EXPECT_EQ(Value(m, "binddownfail"), "-");
        EXPECT_EQ(Value(m, "bindinstallfail"), "-");
        EXPECT_EQ(Value(m, "binddowntime"), "");
        EXPECT_EQ(Value(m, "bindinstalltime"), "");
        EXPECT_EQ(tracks[i].Param("client_sign"), kSign);

        const auto saved = Saved(std::string("ORB_") + expected[i].id + "_T");
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].second, tracks[i].body);
    }
    // No report goes out for the product the run was started with.
    EXPECT_TRUE(Saved("ORB_1234_T").empty());
    EXPECT_EQ(t.GetTrackField("product_id"), "300");  // the fields keep the last report's values
}

// In the first three cases one condition is missing: the agreement, a non-empty sign, or the sign
// field itself. The fourth has both, but a fork run sends one report per dependent and there are
// none.
TEST_F(TrackReportTest, NothingLeavesWithoutAgreementOrClientSign) {
    ASSERT_TRUE(StartSim()) << sim_.error();
    struct Case {
        const char* name;
        bool agreed;
        bool forked;
        const char* sign;  // nullptr: field never set
        bool dependent;
    } cases[] = {
        {"closed on the start page", false, false, kSign, true},
        {"empty client sign", true, false, "", true},
        {"no client sign field", true, false, nullptr, true},
        {"fork instance without dependents", true, true, kSign, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackReport& t = TrackReport::Instance();
        t.ResetForTest();
        t.SetTrackServerHost(sim_.Url("/"));
        t.SetTrackField("product_id", "1234");
        // A null sign leaves the field unset, which is a different case from a field holding empty
        // text.
        if (c.sign) t.SetTrackField("client_sign", c.sign);
        if (c.dependent) t.MarkDependent(77, false);
        if (c.agreed) t.SetAgreedMark();
        if (c.forked) t.SetForkedMark();
        t.SendTrackReport();
        EXPECT_TRUE(sim_.Journal("track").empty());
        EXPECT_TRUE(Saved("ORB_").empty());
        // Building a normal report adds downstatus to the fields even when it was not set, so its
        // absence shows that the send stopped before that step. The fork case is left out of this
        // check.
        if (!c.forked) {
            EXPECT_EQ(t.Fields().count("downstatus"), 0u);  // no report was even built
        }
    }
}

TEST_F(TrackReportTest, ReportIsSavedWhenThePostFails) {
    TrackReport& t = TrackReport::Instance();
    // The connection is refused, so the post fails without waiting for a timeout; the file must be
    // written all the same.
    t.SetTrackServerHost("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
    t.SetTrackField("product_id", "1234");
    t.SetTrackField("client_sign", kSign);
    t.SetAgreedMark();
    t.SendTrackReport();
    const auto saved = Saved("ORB_1234_T");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(Value(ParseMembers(saved[0].second), "product_id"), "1234");
}

// An intake that trickles its answer (a byte every 2 s): the report sent at close leaves the
// caller at once, its request gives up at the exchange deadline, the report is saved all the
// same and the wait for it ends.
TEST_F(TrackReportTest, ABackgroundSendToATricklingIntakeEndsAtTheDeadline) {
    orb::platform::Event asked;
    std::atomic<bool> whole{false};
    // The handler needs the server, which does not exist yet while the handler is being passed to
    // its constructor. The pointer is captured by reference and filled in right after
    // construction, before the request that starts the handler is sent.
    orb::test::LoopbackServer* self = nullptr;
    orb::test::LoopbackServer server([&](int fd) {
        char buf[65536];
        (void)::recv(fd, buf, sizeof buf, 0);
        // Tells the test that the request has reached the server.
        asked.Set();
        // Promises 100 bytes. At one byte every 2 seconds the whole answer would take about 200
        // seconds, far longer than the 60 the test waits.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 100 && !self->stopping(); ++i) {
            // Once the client has given up, send fails; MSG_NOSIGNAL makes that a return value
            // instead of a SIGPIPE that would end the process.
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
            // The 2 seconds are split into 20 sleeps of 100 ms, so the handler notices a stop
            // within a tenth of a second.
            for (int t = 0; t < 20 && !self->stopping(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Set only after the last of the 100 bytes, so it stays false if the client hangs up
            // early.
            if (i == 99) whole = true;
        }
        ::close(fd);
    });
    self = &server;
    TrackReport& t = TrackReport::Instance();
    t.SetTrackServerHost("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    t.SetTrackField("product_id", "1234");
    t.SetTrackField("client_sign", kSign);
    t.SetAgreedMark();
    t.SendTrackReportInBackground();
    // The caller is back at once; the request goes on on its own thread.
    ASSERT_TRUE(asked.Wait(std::chrono::milliseconds(30000)));
    // True means the background send has ended; together with whole still being false, it ended on
    // its own deadline and not because the answer was complete.
    EXPECT_TRUE(t.WaitForBackgroundSend(std::chrono::milliseconds(60000)));
    EXPECT_FALSE(whole.load()) << "the send waited for the whole answer";
    EXPECT_EQ(Saved("ORB_1234_T").size(), 1u);
    server.Stop();
}

TEST_F(TrackReportTest, ExistingReportFileOrPlantedLinkIsLeftAlone) {
    ASSERT_TRUE(StartSim()) << sim_.error();
    tree_.Write("victim.txt", "untouched");
    // Every name the report could take during the next seconds is already taken: a regular file
    // for the even seconds, a link to a file outside the folder for the odd ones.
    const std::time_t now = std::time(nullptr);
    // Covers 32 seconds, from one before now to 30 after, so the stamp the report picks is taken
    // even if the send is slow or the second changes.
    for (std::time_t s = now - 1; s <= now + 30; ++s) {
        const std::string name = "tmp/ORB_1234_T" + StampAt(s) + ".json";
        if (s % 2)
            fs::create_symlink(tree_.Path("victim.txt"), tree_.Path(name));
        else
            tree_.Write(name, "earlier report");
    }
    TrackReport& t = TrackReport::Instance();
    t.SetTrackField("product_id", "1234");
    t.SetTrackField("client_sign", kSign);
    t.SetAgreedMark();
    t.SendTrackReport();
    // A name that is taken stops the saving, not the post.
    EXPECT_EQ(sim_.Journal("track").size(), 1u);  // still posted
    // If the link had been followed, the report would have replaced this text.
    EXPECT_EQ(tree_.Read("victim.txt"), "untouched");
    // Saved skips the links, so this looks at the regular files; an overwritten one, or a report
    // under some other stamp, would not hold the expected text.
    for (const auto& [name, content] : Saved("ORB_1234_T")) EXPECT_EQ(content, "earlier report") << name;
}

TEST_F(TrackReportTest, OutsideTextCannotBendTheRequestOrTheFileName) {
    ASSERT_TRUE(StartSim()) << sim_.error();
    // Each case has its own product, so the saved file of one case is not counted under the prefix
    // of another.
    struct Case {
        const char* name;
        std::string sign;
        std::string product;
        std::string saved_prefix;
    } cases[] = {
        {"line break in the sign", "{abc}\r\nX-Injected: 1", "1234", "ORB_1234_T"},
        {"blank in the sign", "a b", "1235", "ORB_1235_T"},
        {"parameter in the sign", "a&client_sign=b#c", "1236", "ORB_1236_T"},
        {"escapes in the sign", "%41%0D+", "1237", "ORB_1237_T"},
        {"path in the product", kSign, "../evil", "ORB_.._evil_T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackReport& t = TrackReport::Instance();
        t.ResetForTest();
        t.SetTrackServerHost(sim_.Url("/"));
        t.SetTrackField("product_id", c.product);
        t.SetTrackField("client_sign", c.sign);
        t.SetAgreedMark();
        const std::size_t seen = sim_.Journal("track").size();
        t.SendTrackReport();
        const auto tracks = sim_.Journal("track");
        ASSERT_EQ(tracks.size(), seen + 1);
        EXPECT_EQ(tracks.back().status, 200);
        // The value read from the query must equal the sign exactly. A raw "&" or "#" would cut it
        // short, and "%41" must arrive as those three characters, not as "A".
        EXPECT_EQ(tracks.back().Field("client_sign"), c.sign) << tracks.back().query;  // as the server reads it
        EXPECT_EQ(tracks.back().Header("X-Injected"), "");
        // The body carries the same sign unchanged; the escaping applies to the query alone.
        EXPECT_EQ(Value(ParseMembers(tracks.back().body), "client_sign"), c.sign);
        EXPECT_EQ(Saved(c.saved_prefix).size(), 1u);
    }
    // Reports belong in tmp, so neither the product's path nor a name starting with ORB_ may
    // appear directly under the tree's root.
    EXPECT_FALSE(fs::exists(tree_.Path("evil")));
    for (const auto& e : fs::directory_iterator(tree_.root()))
        EXPECT_EQ(e.path().filename().string().rfind("ORB_", 0), std::string::npos) << e.path();
}

}  // namespace
