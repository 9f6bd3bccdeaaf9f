// The error report against the vendor simulator: token, uploads in order, the ticket and its
// attachments, the fallback host, and the cases in which no ticket is created.
#include "report/support_reporter.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "app/sys_info.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace {

using orb::CSupportReporter;
using orb::test::JournalRecord;
using orb::test::VendorSim;

constexpr const char* kSign = "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4dG}";
constexpr const char* kAppKey = "5b1e0c7d9a2f4e6b8c3d1a0f.demo";
constexpr const char* kAppSecret = "LoopbackSimulatorSecret01234567890";
// Relative to the test's tree. The log that OpenLog writes and the one the reporter uploads are
// both this file, so a test may write it by hand or let the logger do it.
constexpr const char* kInstallerLog = "tmp/Kestrelvane/ORB/kvORB.log";

// Returns the member names in the order of the text, which cJSON keeps, so a test can check the
// order as well as the names. Text that does not parse gives an empty list.
std::vector<std::string> Keys(const std::string& json_text) {
    std::vector<std::string> keys;
    cJSON* json = cJSON_Parse(json_text.c_str());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, json) keys.push_back(item->string);
    cJSON_Delete(json);
    return keys;
}

// The "data" member of an answer as compact JSON.
std::string DataOf(const std::string& answer) {
    // Each step accepts the null of the one before: an answer that does not parse, or has no data,
    // ends as an empty string. The printed text belongs to the caller and has to go back through
    // cJSON_free.
    cJSON* json = cJSON_Parse(answer.c_str());
    char* text = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(json, "data"));
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(json);
    return out;
}

// The listeners in the order they were asked: {"a", "b"} means that the primary was tried first
// and then the secondary.
std::vector<std::string> Listeners(const std::vector<JournalRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.listener);
    return out;
}

// The file names of the uploads that were answered with status 200, in journal order; others are
// left out.
std::vector<std::string> UploadedNames(const std::vector<JournalRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r.status == 200) out.push_back(r.Field("parts.0.filename"));
    return out;
}

class SupportReporterTest : public ::testing::Test {
protected:
    // Starts the simulator with listeners "a" and "b" (extra JSON members per listener) and
    // points the API hosts at them.
    void Start(const std::string& a_extra = "", const std::string& b_extra = "", const std::string& api = "") {
        // Port 0 lets the system choose a free port. The extra text follows directly after the
        // port member, so it must be empty or start with a comma, as in ,"api_codes":{...}.
        const std::string config = R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0)" + a_extra +
                                   R"(},{"name":"b","address":"127.0.0.2","port":0)" + b_extra + "}]" +
                                   (api.empty() ? "" : ",\"api\":" + api) + "}";
        sim_ = std::make_unique<VendorSim>();  // a fresh journal for each start
        ASSERT_TRUE(sim_->Start(config)) << sim_->error();
        // Comes after the simulator's start, because only then do its addresses hold the real
        // ports. Listener "a" becomes the primary host and "b" the secondary.
        ASSERT_TRUE(orb::Settings::LoadFromXml(
            "<settings><api_host_primary>" + sim_->Url("", "a") + "</api_host_primary><api_host_secondary>" +
            sim_->Url("", "b") + "</api_host_secondary><api_app_key>" + kAppKey + "</api_app_key><api_app_secret>" +
            kAppSecret + "</api_app_secret><extra_ca_file></extra_ca_file></settings>"));
    }
    // Runs before the members are destroyed, so the log is closed while the tree with its file
    // still exists. Log and settings belong to the whole process and would otherwise carry over
    // into the next test.
    void TearDown() override {
        orb::CloseLog();
        orb::Settings::Reset();
    }

    // Fills in the ticket and then sends it, as SendFile works with what the setters stored. The
    // extra argument is the path of the product's log, or empty for none; the result tells whether
    // a ticket was created.
    bool Send(CSupportReporter& reporter, const std::string& extra, const std::string& contact = "user@example.test") {
        reporter.SetTicketProductId("1234");
        reporter.SetTicketProductVersion("1.0.0");
        reporter.SetTicket("Install failed", "1007 / 2003", contact);
        return reporter.SendFile(extra);
    }

    orb::test::TempTree tree_;
    std::unique_ptr<VendorSim> sim_;
};

TEST_F(SupportReporterTest, TicketWithTwoAttachmentsInUploadOrder) {
    Start();
    tree_.Write(kInstallerLog, "[INFO] 12 - start, fork=[0].\r\n");
    // Two control bytes and ten characters, 12 in all. The explicit length keeps the leading zero
    // byte, and the size checked below would show if the upload had stopped at it.
    tree_.Write("tmp/product-setup.log", std::string("\x00\x01 setup log", 12));
    CSupportReporter reporter(kSign);
    ASSERT_TRUE(Send(reporter, tree_.Path("tmp/product-setup.log")));

    const auto tokens = sim_->Journal("token");
    // One token serves the whole report: both uploads and the ticket carry the same bearer value
    // below.
    ASSERT_EQ(tokens.size(), 1u);
    // The id and version in these headers are the installer's own. The ticket's 1234 and 1.0.0
    // appear only in the body of the ticket.
    EXPECT_EQ(tokens[0].Header("X-Prod-Id"), "58159");
    EXPECT_EQ(tokens[0].Header("X-Client-Sn"), kSign);
    EXPECT_EQ(tokens[0].Header("X-Prod-Ver"), orb::GetOwnVersion());
    const std::string bearer = "Bearer " + tokens[0].Field("issued_token");

    const auto uploads = sim_->Journal("upload");
    ASSERT_EQ(uploads.size(), 2u);
    // The installer's own log always goes first, then the file passed to SendFile. The attachments
    // of the ticket keep this order.
    EXPECT_EQ(UploadedNames(uploads), (std::vector<std::string>{"kvORB.log", "product-setup.log"}));
    EXPECT_EQ(uploads[0].Field("parts.0.name"), "file");
    EXPECT_EQ(uploads[0].Field("parts.0.content"), "[INFO] 12 - start, fork=[0].\r\n");
    EXPECT_EQ(uploads[1].Field("parts.0.size"), "12");
    for (const auto& u : uploads) EXPECT_EQ(u.Header("Authorization"), bearer);

    const auto tickets = sim_->Journal("ticket");
    ASSERT_EQ(tickets.size(), 1u);
    const JournalRecord& t = tickets[0];
    EXPECT_EQ(t.status, 200) << t.decoded;
    EXPECT_EQ(t.Header("Authorization"), bearer);
    EXPECT_EQ(t.Header("Content-Type"), "application/json");
    EXPECT_EQ(Keys(t.body), (std::vector<std::string>{"title", "contents", "contact_type", "email", "product_id",
                                                      "product_version", "ticket_form_id", "attachment"}));
    EXPECT_EQ(t.body.find(' '), t.body.find("Install failed") + 7);  // the only blanks are the texts'
    EXPECT_EQ(t.Field("json.title"), "Install failed");
    EXPECT_EQ(t.Field("json.contents"), "1007 / 2003");
    EXPECT_EQ(t.Field("json.product_id"), "1234");
    EXPECT_EQ(t.Field("json.product_version"), "1.0.0");
    // Looked up in the raw text, comma included, because the number does not fit in 32 bits and
    // has to be written out in full. A cut or exponent form would not match.
    EXPECT_NE(t.body.find("\"ticket_form_id\":48555767278724,"), std::string::npos) << t.body;
    ASSERT_EQ(reporter.UploadAnswers().size(), 2u);
    // An attachment is the data member of an upload's answer, passed on unchanged.
    EXPECT_EQ(t.Field("json.attachment.0"), DataOf(reporter.UploadAnswers()[0]));
    EXPECT_EQ(t.Field("json.attachment.1"), DataOf(reporter.UploadAnswers()[1]));
    EXPECT_EQ(t.Field("json.attachment.0.name"), "kvORB.log");
    EXPECT_EQ(t.Field("json.attachment.1.name"), "product-setup.log");
}

TEST_F(SupportReporterTest, OnlyExistingFilesAreUploaded) {
    Start();
    // One set of files on disk and what should become of it. A ticket needs at least one uploaded
    // file, so each row that expects a ticket also names an upload.
    struct Case {
        const char* name;
        bool installer_log;
        std::string extra;  // relative to the tree, "" for none
        std::vector<std::string> uploaded;
        bool ticket;
    } cases[] = {
        {"both", true, "tmp/setup.log", {"kvORB.log", "setup.log"}, true},
        {"installer log missing", false, "tmp/setup.log", {"setup.log"}, true},
        {"product log missing", true, "tmp/missing.log", {"kvORB.log"}, true},
        {"no product log named", true, "", {"kvORB.log"}, true},
        {"product log is a folder", true, "tmp/folder", {"kvORB.log"}, true},
        {"nothing to upload", false, "tmp/missing.log", {}, false},
    };
    tree_.Write("tmp/setup.log", "setup log\r\n");
    tree_.Write("tmp/folder/inside.txt", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the log that an earlier round wrote, so that installer_log decides alone whether
        // the file exists.
        std::remove(tree_.Path(kInstallerLog).c_str());
        if (c.installer_log) tree_.Write(kInstallerLog, "installer log\r\n");
        // One simulator serves all rounds and its journal keeps growing, so each round notes the
        // counts and looks only at what was added.
        const std::size_t uploads_before = sim_->Journal("upload").size();
        const std::size_t tickets_before = sim_->Journal("ticket").size();

        CSupportReporter reporter(kSign);
        EXPECT_EQ(Send(reporter, c.extra.empty() ? std::string() : tree_.Path(c.extra)), c.ticket);

        auto uploads = sim_->Journal("upload");
        // Drops the records of earlier rounds; what is left belongs to this report.
        uploads.erase(uploads.begin(), uploads.begin() + static_cast<long>(uploads_before));
        EXPECT_EQ(UploadedNames(uploads), c.uploaded);
        const auto tickets = sim_->Journal("ticket");
        EXPECT_EQ(tickets.size() - tickets_before, c.ticket ? 1u : 0u);
        if (c.ticket) {
            EXPECT_EQ(tickets.back().status, 200) << tickets.back().decoded;
            // Safe to index, because the rows with a ticket all list an upload. When the
            // installer's log is missing, the product's log moves up to be the first attachment.
            EXPECT_EQ(tickets.back().Field("json.attachment.0.name"), c.uploaded[0]);
        }
    }
}

TEST_F(SupportReporterTest, EmptyTokenFailsBeforeAnyUpload) {
    Start("", "", R"({"app_key":"another-key.demo"})");  // both hosts refuse the token request
    // Opening the log creates the installer's file, so two files are ready to go, and the empty
    // upload journal below comes from the missing token alone.
    orb::OpenLog("kvORB.log");
    tree_.Write("tmp/setup.log", "setup log\r\n");
    CSupportReporter reporter(kSign);
    EXPECT_FALSE(Send(reporter, tree_.Path("tmp/setup.log")));
    // Both hosts are asked for the token before the report gives up.
    EXPECT_EQ(Listeners(sim_->Journal("token")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(sim_->Journal("upload").empty());
    EXPECT_TRUE(sim_->Journal("ticket").empty());
    const std::string log = tree_.Read(kInstallerLog);
    EXPECT_NE(log.find(" - get token failed! result=["), std::string::npos) << log;
    EXPECT_NE(log.find(" - send file failed! not init."), std::string::npos) << log;
}

TEST_F(SupportReporterTest, SecondaryHostOnlyWhenThePrimaryAnswersAnotherCode) {
    // The extras set the code with which a listener answers a path. Each request starts at the
    // primary again: in the second row the upload moves on to "b", yet the ticket goes to "a".
    // When both refuse the upload, no ticket is tried, so ticket_hosts is empty. When both refuse
    // the ticket, the logged code is the secondary's 5, not the primary's 1.
    struct Case {
        const char* name;
        std::string a_extra, b_extra;
        std::vector<std::string> upload_hosts;
        std::vector<std::string> ticket_hosts;
        bool result;
        int switches;  // "switch host domain." lines
        const char* failure;  // expected error line, "" for none
    } cases[] = {
        {"primary answers 0", "", "", {"a"}, {"a"}, true, 0, ""},
        {"upload refused by the primary", R"(,"api_codes":{"/v1/crm/ticket/file/upload":1})", "", {"a", "b"}, {"a"},
         true, 1, ""},
        {"ticket refused by the primary", R"(,"api_codes":{"/v1/support/tickets":1})", "", {"a"}, {"a", "b"}, true, 1,
         ""},
        {"ticket refused by both", R"(,"api_codes":{"/v1/support/tickets":1})",
         R"(,"api_codes":{"/v1/support/tickets":5})", {"a"}, {"a", "b"}, false, 1,
         " - report support failed! code=[5]."},
        {"upload refused by both", R"(,"api_codes":{"/v1/crm/ticket/file/upload":1})",
         R"(,"api_codes":{"/v1/crm/ticket/file/upload":2})", {"a", "b"}, {}, false, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator with new ports and an empty journal, so the host lists below can be
        // compared whole, without counts from before.
        Start(c.a_extra, c.b_extra);
        orb::OpenLog("kvORB.log");  // the installer's log is the one file uploaded
        CSupportReporter reporter(kSign);
        EXPECT_EQ(Send(reporter, ""), c.result);
        EXPECT_EQ(Listeners(sim_->Journal("upload")), c.upload_hosts);
        EXPECT_EQ(Listeners(sim_->Journal("ticket")), c.ticket_hosts);

        const std::string log = tree_.Read(kInstallerLog);
        std::size_t switches = 0;
        const std::string line = " - switch host domain.\r\n";
        // Counts the lines by searching on from one character past the last match. The number
        // holds for one round, so the log must contain this round only: rows two and three each
        // expect 1.
        for (std::size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++switches;
        EXPECT_EQ(switches, static_cast<std::size_t>(c.switches)) << log;
        if (*c.failure) {
            EXPECT_NE(log.find(c.failure), std::string::npos) << log;
        }
        if (c.result) {
            EXPECT_NE(log.find(" - report support."), std::string::npos) << log;
        }
        // Neither the access token nor the application secret is ever written in clear.
        for (const auto& t : sim_->Journal("token")) {
            // Checked first because searching for an empty string succeeds at position 0, which
            // would make the next check fail as if a token had leaked.
            ASSERT_FALSE(t.Field("issued_token").empty());
            EXPECT_EQ(log.find(t.Field("issued_token")), std::string::npos) << log;
        }
        EXPECT_EQ(log.find(kAppSecret), std::string::npos);
        EXPECT_NE(log.find(" - contact: user@example.test"), std::string::npos);
        EXPECT_NE(log.find(" - content: 1007 / 2003"), std::string::npos);
        // Closed in every round, so that the next one opens its own log.
        orb::CloseLog();
    }
}

TEST(SupportTicketBody, ContactAndProductId) {
    // TicketBody builds the text without sending anything, so no simulator or settings are needed.
    // An @ anywhere in the contact makes it an email, and everything else, the empty contact
    // included, is a mobile number. A product id that is not a number becomes 0.
    struct Case {
        const char* contact;
        const char* product_id;
        const char* contact_type;
        const char* json_product_id;
    } cases[] = {
        {"user@example.test", "1234", "email", "1234"},
        {"13800138000", "1234", "mobile", "1234"},
        {"", "1234", "mobile", "1234"},
        {"@", "abc", "email", "0"},
        {"user at example", "", "mobile", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact);
        CSupportReporter reporter(kSign);
        reporter.SetTicketProductId(c.product_id);
        reporter.SetTicketProductVersion("2.0");
        reporter.SetTicket("t \"quoted\"", "line\r\nbreak", c.contact);
        const std::string body = reporter.TicketBody();
        // The contact type is also the name of the member that holds the contact, so it is
        // expected twice in a row.
        const std::string type = c.contact_type;
        EXPECT_EQ(Keys(body), (std::vector<std::string>{"title", "contents", "contact_type", type, "product_id",
                                                        "product_version", "ticket_form_id", "attachment"}));
        EXPECT_NE(body.find("\"contact_type\":\"" + type + "\",\"" + type + "\":"), std::string::npos) << body;
        // The id stands without quotes, as a number, although the setter takes it as text.
        EXPECT_NE(body.find(std::string("\"product_id\":") + c.json_product_id + ",\"product_version\":\"2.0\""),
                  std::string::npos)
            << body;
        // In the raw string the backslashes are literal, so this is the escaped form: quotes and
        // line ends must not appear bare in the body.
        EXPECT_NE(body.find(R"("title":"t \"quoted\"","contents":"line\r\nbreak")"), std::string::npos) << body;
        // Nothing was uploaded, so the list is there but empty. The closing brace shows that it is
        // the last member.
        EXPECT_NE(body.find("\"attachment\":[]}"), std::string::npos) << body;
    }
}

}  // namespace
