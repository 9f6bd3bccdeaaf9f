/*
 * Drives AnalyticsKit from set-up to delivery against an in-process https intake. Init takes the
 * data file, the server addresses and the distinct id; Track queues records, and Flush posts them
 * in batches. The tests then compare three views of the same records: what the kit still holds as
 * pending, what the data file contains and what the intake decoded. Records carry a running number
 * "n", so that loss, repetition and reordering all show up in one list comparison. The intake's CA
 * reaches the kit through the Settings, which therefore have to be loaded before the first Flush.
 */
#include "telemetry/analytics_kit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/text.h"
#include "tests/support/temp_tree.h"
#include "tests/telemetry/analytics_intake.h"

namespace orb {
namespace {

using test::JsonField;
using test::JsonKeys;

// The intake handles posts on /sa only, and it notes the project parameter in each batch.
std::string Url(int port, const std::string& address = "127.0.0.1") {
    return "https://" + address + ":" + std::to_string(port) + "/sa?project=UA_Orb_Web";
}

// A final newline adds no empty entry, so "a\nb" and "a\nb\n" both give two lines and "" gives
// none; blank lines in between do count.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

// A temporary tree, an intake on 127.0.0.1 whose CA the settings trust, and the data file path.
class KitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The intake comes first because creating it makes the certificates, and the settings
        // below need the path of its CA.
        intake_ = std::make_unique<test::AnalyticsIntake>(tree_.Path("certs"));
        ASSERT_TRUE(Settings::LoadFromXml("<settings><extra_ca_file>" + intake_->ca_path() +
                                          "</extra_ca_file></settings>"));
        ASSERT_GT(intake_->Start(), 0);
        data_file_ = tree_.Path("tmp/orb_sensors");
    }
    // Settings are reached through static calls and not through the fixture, so without this the
    // CA path of one test could carry over into the next.
    void TearDown() override { Settings::Reset(); }

    // n events "e" with n = first, first + 1, ...
    static void TrackNumbered(AnalyticsKit& kit, int first, int count) {
        // A failed ASSERT here leaves only this helper, not the test that called it; the test goes
        // on with fewer records but is still marked as failed.
        for (int i = first; i < first + count; ++i)
            ASSERT_TRUE(kit.Track("e", {{"n", std::int32_t{i}}}));
    }
    // The "n" of each record as text, in the order given; a record without one gives "", so it
    // still shows up in a comparison.
    static std::vector<std::string> Numbers(const std::vector<std::string>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(JsonField(r, "properties.n"));
        return out;
    }
    // The second argument is a count, not an end: Range(30, 35) is "30" to "64".
    static std::vector<std::string> Range(int first, int count) {
        std::vector<std::string> out;
        for (int i = first; i < first + count; ++i) out.push_back(std::to_string(i));
        return out;
    }

    test::TempTree tree_;
    // Declared after tree_, so it is destroyed first and the intake has stopped before the tree
    // with its certificates goes.
    std::unique_ptr<test::AnalyticsIntake> intake_;
    std::string data_file_;
};

// The length is counted in UTF-16 units, not in bytes or code points: 128 emoji are only 128 code
// points but 256 units, one too many.
TEST_F(KitTest, DistinctIdMustHoldOneTo255Characters) {
    struct Case {
        std::string id;
        bool accepted;
    };
    std::string emoji128;
    for (int i = 0; i < 128; ++i) emoji128 += "\xF0\x9F\x98\x80";  // two UTF-16 units each
    std::string e_acute255;
    for (int i = 0; i < 255; ++i) e_acute255 += "\xC3\xA9";  // one unit, two bytes each
    const Case cases[] = {
        {"", false},
        {"x", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {e_acute255, true},  // 510 bytes, but 255 characters
        {emoji128, false},   // 256 characters
    };
    for (const auto& c : cases) {
        AnalyticsKit kit;
        EXPECT_EQ(kit.Init("", {Url(intake_->port())}, c.id), c.accepted) << c.id.size();
        EXPECT_EQ(kit.initialized(), c.accepted);
        // After a refused Init the kit must stay inert: Track fails, nothing is queued, and Flush
        // reports failure.
        EXPECT_EQ(kit.Track("e", {}), c.accepted);
        EXPECT_EQ(kit.PendingCount(), c.accepted ? 1u : 0u);
        if (!c.accepted) {
            EXPECT_FALSE(kit.Flush());
        }
    }
    // The accepted kits each went away with one record pending and no Flush, so this also shows
    // that queueing alone posts nothing.
    EXPECT_TRUE(intake_->batches().empty());
}

TEST_F(KitTest, SecondSetUpIsRefused) {
    AnalyticsKit kit;
    ASSERT_TRUE(kit.Init(data_file_, {Url(intake_->port())}, "first"));
    // The refused call differs in both servers and id; the record tracked afterwards must still
    // carry the first id.
    EXPECT_FALSE(kit.Init(data_file_, {}, "second"));
    ASSERT_TRUE(kit.Track("e", {}));
    EXPECT_EQ(JsonField(kit.PendingRecords()[0], "distinct_id"), "first");
}

TEST_F(KitTest, RecordHoldsTheListedFieldsWithSuperPropertiesFirst) {
    AnalyticsKit kit;
    ASSERT_TRUE(kit.Init("", {}, "{A1B2}"));
    // The order of registration fixes the order in the record: tid, osbit, plang, and then pid,
    // which the second call adds at the end.
    kit.RegisterSuperProperties({{"tid", std::string("UA-Orb-Web")},
                                 {"osbit", std::int32_t{64}},
                                 {"plang", std::string("ENG")}});
    // A later registration of a known name changes its value in its old place.
    kit.RegisterSuperProperties({{"plang", std::string("DEU")}, {"pid", std::int32_t{1234}}});
    const std::string record = kit.MakeRecord(
        "downloader_config",
        {{"name", std::string("Kestrelvane")},
         {"pkg_size", std::int64_t{9007199254740993}},  // 2^53 + 1: not a double
         {"error_code", std::int32_t{-1}},
         {"osbit", std::int32_t{32}},  // an event property wins over a super property
         {"$is_login_id", std::string("yes")}},
        1700000000123);

    EXPECT_EQ(JsonKeys(record, ""), (std::vector<std::string>{"type", "event", "time",
                                                              "distinct_id", "properties", "lib"}));
    EXPECT_EQ(JsonField(record, "type"), "track");
    EXPECT_EQ(JsonField(record, "event"), "downloader_config");
    EXPECT_NE(record.find("\"time\":1700000000123"), std::string::npos) << record;
    EXPECT_EQ(JsonField(record, "distinct_id"), "{A1B2}");
    // Super properties come first, then the event's own. osbit appears once, in its super property
    // place but with the event's value 32, and $is_login_id is last.
    EXPECT_EQ(JsonKeys(record, "properties"),
              (std::vector<std::string>{"tid", "osbit", "plang", "pid", "name", "pkg_size",
                                        "error_code", "$is_login_id"}));
    EXPECT_EQ(JsonField(record, "properties.plang"), "DEU");
    EXPECT_EQ(JsonField(record, "properties.osbit"), "32");
    EXPECT_EQ(JsonField(record, "properties.pid"), "1234");  // a number, not a text
    // JsonField gives 1234 for both the number and the string "1234"; only the raw text, without
    // quotes, tells them apart.
    EXPECT_NE(record.find("\"pid\":1234"), std::string::npos);
    // Searched as text because JsonField goes through cJSON, which keeps numbers as doubles and
    // would turn this one into 9007199254740992.
    EXPECT_NE(record.find("\"pkg_size\":9007199254740993"), std::string::npos) << record;
    EXPECT_NE(record.find("\"error_code\":-1"), std::string::npos);
    // The caller passed "yes", but the kit's own value false stands: this property cannot be set
    // by an event.
    EXPECT_EQ(JsonField(record, "properties.$is_login_id"), "false");
    EXPECT_EQ(JsonField(record, "lib"),
              R"({"$lib":"cpp","$lib_version":"0.8","$lib_method":"code"})");
}

TEST_F(KitTest, TextsAreSentAsWellFormedUtf8) {
    AnalyticsKit kit;
    ASSERT_TRUE(kit.Init("", {}, "id"));
    // Two kinds of bad input: \xff can never occur in UTF-8, and \xc3 begins a two-byte character
    // that is cut off by the end of the text. Each becomes one U+FFFD. The literal is split
    // because "b" would otherwise be read as another hexadecimal digit of \xff.
    const std::string record = kit.MakeRecord("e",
                                              {{"domain", std::string("a\xff"
                                                                      "b\xc3")},
                                               {"page", std::string("\xc3\xa9\"\n")}},
                                              1);
    EXPECT_TRUE(platform::IsValidUtf8(record));
    EXPECT_EQ(JsonField(record, "properties.domain"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(JsonField(record, "properties.page"), "\xc3\xa9\"\n");
    EXPECT_EQ(record.find('\n'), std::string::npos);  // one record per line of the data file
}

TEST_F(KitTest, FlushSendsPendingRecordsInBatchesOfThirtyInOrder) {
    AnalyticsKit kit;
    ASSERT_TRUE(kit.Init(data_file_, {Url(intake_->port())}, "sign"));
    kit.RegisterSuperProperties({{"tid", std::string("UA-Orb-Web")}});
    TrackNumbered(kit, 0, 65);
    ASSERT_TRUE(kit.Flush());
    EXPECT_EQ(kit.PendingCount(), 0u);

    // The intake stores a batch before it answers, so once Flush has returned no waiting is
    // needed.
    const auto batches = intake_->batches();
    ASSERT_EQ(batches.size(), 3u);
    // 65 records make two full batches of 30 and a last one of 5.
    const std::size_t sizes[] = {30, 30, 5};
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i].error, "") << i;
        EXPECT_EQ(batches[i].records.size(), sizes[i]) << i;
        EXPECT_EQ(batches[i].user_agent, "SensorsAnalytics CPP SDK 0.8");
        EXPECT_EQ(batches[i].project, "UA_Orb_Web");
        EXPECT_EQ(batches[i].gzip, "1");
    }
    EXPECT_EQ(Numbers(intake_->accepted_records()), Range(0, 65));
    EXPECT_EQ(JsonField(batches[0].records[0], "properties.tid"), "UA-Orb-Web");
    EXPECT_EQ(JsonField(batches[0].records[0], "distinct_id"), "sign");
    // The data file no longer holds the sent records.
    EXPECT_EQ(tree_.Read("tmp/orb_sensors"), "");

    // Nothing pending: success without a request.
    EXPECT_TRUE(kit.Flush());
    EXPECT_EQ(intake_->batches().size(), 3u);
}

TEST_F(KitTest, ServersAreTriedInOrderUntilTheFirst200) {
    // Shares the first intake's certificates, so the one CA in the settings covers both servers.
    test::AnalyticsIntake second(intake_->certificates());
    ASSERT_GT(second.Start("127.0.0.2"), 0);
    const int refused = test::ClosedPort();
    struct Case {
        const char* name;
        bool primary_up;
        int primary_status;
        int secondary_status;
        bool sent;
        std::size_t primary_posts, secondary_posts;
    };
    const Case cases[] = {
        {"primary takes it", true, 200, 200, true, 1, 0},
        {"primary fails, secondary takes it", true, 500, 200, true, 1, 1},
        {"primary refuses the connection", false, 0, 200, true, 0, 1},
        {"201 is not taken as success", true, 201, 200, true, 1, 1},
        {"both fail", true, 503, 404, false, 1, 1},
    };
    for (const auto& c : cases) {
        // A new primary for each case starts its post count at zero. When primary_up is false it
        // still runs, but the kit is given the closed port instead, so its count has to stay 0.
        test::AnalyticsIntake primary(intake_->certificates());
        ASSERT_GT(primary.Start(), 0);
        primary.SetStatus(c.primary_status);
        second.SetStatus(c.secondary_status);
        // The second intake lives through all cases and keeps its batches, so only the growth
        // since this point belongs to the current case.
        const std::size_t before = second.batches().size();

        AnalyticsKit kit;
        ASSERT_TRUE(kit.Init(
            "", {Url(c.primary_up ? primary.port() : refused), Url(second.port(), "127.0.0.2")},
            "sign"));
        ASSERT_TRUE(kit.Track("e", {}));
        EXPECT_EQ(kit.Flush(), c.sent) << c.name;
        // The record leaves the queue only when some server answered 200; if both fail it stays
        // for a later Flush.
        EXPECT_EQ(kit.PendingCount(), c.sent ? 0u : 1u) << c.name;
        EXPECT_EQ(primary.batches().size(), c.primary_posts) << c.name;
        EXPECT_EQ(second.batches().size() - before, c.secondary_posts) << c.name;
    }
}

TEST_F(KitTest, FailedBatchStaysAtTheFront) {
    AnalyticsKit kit;
    ASSERT_TRUE(kit.Init(data_file_, {Url(intake_->port())}, "sign"));
    TrackNumbered(kit, 0, 65);
    intake_->SetScript({200, 500});  // the second batch fails
    EXPECT_FALSE(kit.Flush());
    // Flush stops at the first failed batch: 0 to 29 were taken, 30 to 59 failed, and 60 to 64
    // were not tried, which leaves 35 records.
    EXPECT_EQ(Numbers(kit.PendingRecords()), Range(30, 35));
    EXPECT_EQ(Lines(tree_.Read("tmp/orb_sensors")).size(), 35u);

    TrackNumbered(kit, 65, 1);
    ASSERT_TRUE(kit.Flush());
    // What the intake took, in order: the first batch, then the failed one again, then the rest.
    EXPECT_EQ(Numbers(intake_->accepted_records()), Range(0, 66));
    const auto batches = intake_->batches();
    // Two posts from the first Flush and two from the second, which sends the 36 remaining records
    // as 30 and 6.
    ASSERT_EQ(batches.size(), 4u);
    // The retry must hold the same records as the failed post; the newly tracked 65 goes behind
    // them.
    EXPECT_EQ(Numbers(batches[1].records), Numbers(batches[2].records));
}

TEST_F(KitTest, AtMostHundredPendingRecordsSurviveInTheDataFile) {
    {
        // The inner block ends this kit before the file is examined and a second kit opens it.
        AnalyticsKit kit;
        ASSERT_TRUE(kit.Init(data_file_, {Url(test::ClosedPort())}, "sign"));
        TrackNumbered(kit, 0, 101);
        EXPECT_FALSE(kit.Flush());
        EXPECT_EQ(Numbers(kit.PendingRecords()), Range(1, 100));  // the 101st pushed out the oldest
        kit.Shutdown();
        EXPECT_FALSE(kit.Track("e", {}));
    }
    const auto lines = Lines(tree_.Read("tmp/orb_sensors"));
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(JsonField(lines[0], "properties.n"), "1");
    struct stat st {};
    ASSERT_EQ(::stat(data_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // records carry the client sign

    AnalyticsKit later;
    // The new kit takes over the 100 stored records, so tracking number 101 pushes out number 1
    // and the intake receives 2 to 101.
    ASSERT_TRUE(later.Init(data_file_, {Url(intake_->port())}, "sign"));
    EXPECT_EQ(Numbers(later.PendingRecords()), Range(1, 100));
    TrackNumbered(later, 101, 1);
    ASSERT_TRUE(later.Flush());
    EXPECT_EQ(Numbers(intake_->accepted_records()), Range(2, 100));
}

TEST_F(KitTest, DataFileKeepsOnlyReadableRecords) {
    const std::string good = R"({"type":"track","event":"e","properties":{"n":1}})";
    std::string many;
    for (int i = 0; i < 150; ++i) many += R"({"properties":{"n":)" + std::to_string(i) + "}}\n";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> numbers;
    };
    // Each line is judged alone, so a bad one costs only itself. In the row with text after the
    // object, the first two lines are dropped and the third is kept, since only a blank follows
    // it. The control character lands inside the string "track". Of 150 good lines the last 100
    // stay, 50 to 149.
    const Case cases[] = {
        {"empty file", "", {}},
        {"not JSON", "garbage\n\x01\x02\n", {}},
        {"JSON that is not an object", "[1,2]\n\"text\"\n42\n", {}},
        {"bad line between good ones", good + "\n{\"broken\n" + good + "\n", {"1", "1"}},
        {"cut off last line", good + "\n" + good.substr(0, 20), {"1"}},
        {"CR LF line ends, blank lines", good + "\r\n\r\n" + good + "\r\n", {"1", "1"}},
        // Records are sent joined into one array: text after an object would add to the batch.
        {"text after the object", good + "],[{\"x\":1}\n" + good + "\t{}\n" + good + " \n", {"1"}},
        {"control character", good.substr(0, 10) + "\x01" + good.substr(10) + "\n" + good + "\n", {"1"}},
        {"more than a hundred", many, Range(50, 100)},
    };
    for (const auto& c : cases) {
        tree_.Write("tmp/orb_sensors", c.content);
        AnalyticsKit kit;
        ASSERT_TRUE(kit.Init(data_file_, {}, "sign"));
        EXPECT_EQ(Numbers(kit.PendingRecords()), c.numbers) << c.name;
    }
}

TEST_F(KitTest, DataFileLinkIsNeitherReadNorWrittenThrough) {
    const std::string target = tree_.Path("home/elsewhere");
    // A valid record, so a pending count of 0 below can only mean that the link was not followed,
    // not that its content was unreadable.
    const std::string content = R"({"properties":{"n":7}})"
                                "\n";
    tree_.Write("home/elsewhere", content);
    ASSERT_EQ(::symlink(target.c_str(), data_file_.c_str()), 0);

    AnalyticsKit kit;
    ASSERT_TRUE(kit.Init(data_file_, {}, "sign"));
    EXPECT_EQ(kit.PendingCount(), 0u);
    // Track writes the data file at once, without a Flush, so this is the moment when a link could
    // be written through.
    ASSERT_TRUE(kit.Track("e", {{"n", std::int32_t{1}}}));
    EXPECT_EQ(tree_.Read("home/elsewhere"), content);
    struct stat st {};
    // lstat looks at the name itself; stat would follow a remaining link and report the target as
    // a regular file.
    ASSERT_EQ(::lstat(data_file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Lines(tree_.Read("tmp/orb_sensors")).size(), 1u);
}

TEST_F(KitTest, NoServersMeansNothingIsSent) {
    AnalyticsKit kit;
    ASSERT_TRUE(kit.Init("", {}, "sign"));
    ASSERT_TRUE(kit.Track("e", {}));
    // An empty server list is valid for Init, but with a record pending Flush has to report
    // failure and keep it. With nothing pending, Flush succeeds, as the batch test shows.
    EXPECT_FALSE(kit.Flush());
    EXPECT_EQ(kit.PendingCount(), 1u);
}

}  // namespace
}  // namespace orb
