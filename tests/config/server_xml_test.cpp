// The runtime description: request URL forms, reading the kvrp answer (fields, banner parameter,
// dependent merge), the effective values, and the whole step against the vendor simulator.
#include "config/server_xml.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "app/settings.h"
#include "config/effective_values.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"
#include "download/curl_request.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace orb {
namespace {

// The downloader element is part of every text built here, so cases about its absence write their
// whole body themselves.
std::string Doc(const std::string& downloader_children) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kvrp><downloader>" + downloader_children +
           "</downloader></kvrp>";
}

// Fills in only the ID and the 32-bit address, which is enough to stand for an embedded dependent
// and leaves the other fields at their defaults.
DependentItem Dep(const std::string& id, const std::string& url) {
    DependentItem d;
    d.ProductID = id;
    d.Url_Down = url;
    return d;
}

// The TrackReport is shared by the whole process, so it is cleared before each test; otherwise
// records of earlier dependents would spoil the counts. Tests that load through LoadServerXml also
// create a TempTree of their own.
class ServerXmlTest : public ::testing::Test {
protected:
    void SetUp() override { TrackReport::Instance().ResetForTest(); }
    TrackReport& track() { return TrackReport::Instance(); }
};

// With both an AppID and a Channel the address is a static file: Url_Down is cut at its last slash
// and "/xml/AppID_Channel.xml" is added. If there is no slash, the whole text stays as the base.
// Where either of the two is missing, the service is asked instead, with the platform taken from
// the 64-bit flag.
TEST_F(ServerXmlTest, RequestUrlForms) {
    struct Case {
        const char* what;
        std::string app_id, channel, url_down, sign;
        bool is64;
        std::string expected;
    } cases[] = {
        {"static file", "kvsample", "web", "http://dl.test/pkgs/setup.bin", "s", true,
         "http://dl.test/pkgs/xml/kvsample_web.xml"},
        {"no slash in Url_Down", "kvsample", "web", "setup.bin", "s", true, "setup.bin/xml/kvsample_web.xml"},
        {"AppID without Channel", "kvsample", "", "http://dl.test/pkgs/setup.bin", "{AB-12G}", true,
         "http://vendor.test/api/rest/v2/downloader/runtime/?client_sign={AB-12G}&product_id=1234&orb=2.1.7"
         "&platform=linux_x64"},
        {"32-bit machine", "", "web", "", "s", false,
         "http://vendor.test/api/rest/v2/downloader/runtime/?client_sign=s&product_id=1234&orb=2.1.7"
         "&platform=linux_x86"},
        {"a sign cannot add parameters", "", "", "", "a&product_id=9 x", true,
         "http://vendor.test/api/rest/v2/downloader/runtime/?client_sign=a%26product_id%3D9%20x&product_id=1234"
         "&orb=2.1.7&platform=linux_x64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProductConfig p;
        p.ServerHost = "http://vendor.test/api/";
        p.ProductID = "1234";
        p.AppID = c.app_id;
        p.Channel = c.channel;
        p.Downurl.Url_Down = c.url_down;
        // The sign is escaped where it could break the query, so '&' becomes %26, '=' becomes %3D
        // and a blank becomes %20, while the braces of a normal sign stay as they are.
        EXPECT_EQ(RuntimeRequestUrl(p, c.sign, "2.1.7", c.is64), c.expected);
    }
}

TEST_F(ServerXmlTest, OrbVersionAndDigestLists) {
    // The service is told three numbers, so the revision is cut off; an empty version is replaced
    // by a fixed one rather than sent empty.
    EXPECT_EQ(RuntimeOrbVersion("4.2.19.7"), "4.2.19");
    EXPECT_EQ(RuntimeOrbVersion(""), "3.0.5");
    // Empty digests are left out together with their comma, so a position in the list does not
    // tell which digest it is.
    EXPECT_EQ(JoinDigests("a", "", "c", "d"), "a,c,d");
    EXPECT_EQ(JoinDigests("", "", "", "d"), "d");
    EXPECT_EQ(JoinDigests("", "", "", ""), "");
}

// The time is appended whenever the answer has a downloader element, even without a banner, which
// leaves a bare "?_t=1700000123". An address that already has a query gets '&' instead of '?'.
// Without a downloader nothing is stored, so an empty banner_url means no usable answer.
TEST_F(ServerXmlTest, BannerCacheParameter) {
    // The time is passed in rather than read from the clock, so the expected addresses can be
    // written out in full.
    const std::int64_t now = 1700000123;
    struct Case {
        const char* what;
        std::string body;
        std::string banner;     // stored banner_url
        std::string effective;  // EffectiveBannerUrl
    } cases[] = {
        {"plain URL", Doc("<runtime><banner_url>http://b.test/x</banner_url></runtime>"),
         "http://b.test/x?_t=1700000123", "http://b.test/x?_t=1700000123"},
        {"URL with a query", Doc("<runtime><banner_url>http://b.test/x?a=1</banner_url></runtime>"),
         "http://b.test/x?a=1&_t=1700000123", "http://b.test/x?a=1&_t=1700000123"},
        {"downloader without banner", Doc("<runtime><version>1</version></runtime>"), "?_t=1700000123",
         "?_t=1700000123"},
        {"downloader without runtime", Doc(""), "?_t=1700000123", "?_t=1700000123"},
        {"no downloader", "<kvrp/>", "", ""},
        {"not XML", "<html>busy", "", ""},
        {"empty answer", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProductConfig p;
        ApplyServerXml(c.body, p, now, track());
        EXPECT_EQ(p.Runtime.banner_url, c.banner);
        ComputeEffectiveValues(p);
        // The effective address is the stored one unchanged; the time parameter must not be added
        // a second time.
        EXPECT_EQ(p.EffectiveBannerUrl, c.effective);
    }
}

// Elements without a matching field are ignored, and CDATA text keeps its bare '&'.
TEST_F(ServerXmlTest, RuntimeFieldsAndLinks) {
    ProductConfig p;
    p.UserAgreementUrl = "http://local/eula";
    p.PrivacyAgreementUrl = "http://local/privacy";
    const ServerXmlOutcome got = ApplyServerXml(
        Doc("<runtime><Url_Jump>http://j.test/</Url_Jump><version>3.4.5</version><md5>AA</md5>"
            "<name><![CDATA[Sample & Co]]></name><privacy_agreement_url/>"
            "<user_agreement_url>http://server/eula</user_agreement_url><unknown>x</unknown></runtime>"),
        p, 1, track());
    // The three flags tell how far the answer could be followed: it parsed, it had a downloader,
    // and that had a runtime.
    EXPECT_TRUE(got.parsed && got.downloader && got.runtime);
    EXPECT_EQ(p.Runtime.Url_Jump, "http://j.test/");
    EXPECT_EQ(p.Runtime.version, "3.4.5");
    EXPECT_EQ(p.Runtime.md5, "AA");
    EXPECT_EQ(p.Runtime.name, "Sample & Co");
    // A server link replaces the embedded one only if it is not empty; the embedded value itself
    // stays in its own field.
    EXPECT_EQ(UserAgreementLink(p), "http://server/eula");
    EXPECT_EQ(PrivacyAgreementLink(p), "http://local/privacy") << "an empty server link keeps the embedded one";
}

TEST_F(ServerXmlTest, DependentsMerge) {
    ProductConfig p;
    // Three embedded dependents cover the three outcomes: 77 is replaced, 78 is offered without an
    // address, and 79 is not mentioned at all.
    p.dependents = {Dep("77", "http://local/77"), Dep("78", "http://local/78"), Dep("79", "http://local/79")};
    ApplyServerXml(Doc("<runtime/><bind>"
                       "<item><ProductID>77</ProductID><Url_Downx64>http://srv/77</Url_Downx64><md5>A</md5>"
                       "<history_md5_32>B</history_md5_32><md5_64>D</md5_64><history_md5_64>C</history_md5_64>"
                       "</item>"
                       "<item><ProductID>80</ProductID><ForceInstall>false</ForceInstall>"
                       "<Url_Down>http://srv/80</Url_Down></item>"
                       "<item><ProductID>78</ProductID></item>"
                       "<item><Url_Down>http://srv/none</Url_Down></item>"
                       "</bind>"),
                   p, 1, track());
    std::vector<std::string> ids;
    for (const DependentItem& d : p.dependents) ids.push_back(d.ProductID);
    // 77 replaced and moved to the end, 80 added after it; 78 without URLs and the item without
    // an id are not kept (78 stays as embedded).
    EXPECT_EQ(ids, (std::vector<std::string>{"78", "79", "77", "80"}));
    EXPECT_EQ(p.dependents[2].Url_Downx64, "http://srv/77");
    EXPECT_EQ(p.dependents[2].Url_Down, "");
    EXPECT_EQ(p.dependents[2].ForceInstall, "true") << "missing ForceInstall counts as forced";
    EXPECT_EQ(p.dependents[3].ForceInstall, "false");

    auto records = track().Dependents();
    ASSERT_EQ(records.count(77), 1u);
    EXPECT_TRUE(records[77].force);
    // The order is md5, history_md5_32, history_md5_64, md5_64. The item lists D before C, so this
    // also shows that the order of the elements does not matter.
    EXPECT_EQ(records[77].digests, "A,B,C,D");
    ASSERT_EQ(records.count(80), 1u);
    EXPECT_FALSE(records[80].force);
    // Only items taken from the answer are recorded here; 78 was put straight into the product and
    // its server item was refused.
    EXPECT_EQ(records.count(78), 0u);
}

// The search for bind starts at the runtime element and goes forward, so a bind in front of it is
// missed. When there is no runtime, bind is found directly under the downloader.
TEST_F(ServerXmlTest, BindIsLookedUpAfterRuntime) {
    // The item has an ID and an address, so its place in the document is all that decides whether
    // it is kept.
    const std::string item = "<item><ProductID>90</ProductID><Url_Down>http://srv/90</Url_Down></item>";
    struct Case {
        const char* what;
        std::string body;
        std::size_t expected;
    } cases[] = {
        {"bind after runtime", Doc("<runtime/><bind>" + item + "</bind>"), 1},
        {"bind before runtime", Doc("<bind>" + item + "</bind><runtime/>"), 0},
        {"no runtime", Doc("<bind>" + item + "</bind>"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProductConfig p;
        ApplyServerXml(c.body, p, 1, track());
        EXPECT_EQ(p.dependents.size(), c.expected);
    }
}

// The server's install address is used only when the local flag is "0" and the address is not
// empty; the flags "1" and empty both choose the local one. The .NET version and address go
// together: the server pair if both are set, else the local pair if both are set, else neither. In
// the second row the server has a version but no address, so "4.0" and the local address are used.
TEST_F(ServerXmlTest, EffectiveValues) {
    struct Case {
        const char* what;
        std::string install_time;
        std::string only_local, local_install, server_install;
        std::string netfx_minver, netfx_url, local_minver, local_url;
        int time;
        std::string install_url, dotnet_ver, dotnet_url;
    } cases[] = {
        {"server install url", "120", "0", "http://l/thanks", "http://s/thanks", "4.8", "http://s/nf", "4.0",
         "http://l/nf", 120, "http://s/thanks", "4.8", "http://s/nf"},
        {"local flag 1", "600", "1", "http://l/thanks", "http://s/thanks", "4.8", "", "4.0", "http://l/nf", 600,
         "http://l/thanks", "4.0", "http://l/nf"},
        {"local flag empty", "90", "", "http://l/thanks", "http://s/thanks", "", "", "4.0", "", 240,
         "http://l/thanks", "", ""},
        {"no server install url", "1000", "0", "http://l/thanks", "", "", "http://s/nf", "", "", 240,
         "http://l/thanks", "", ""},
        {"empty time", "", "0", "", "", "", "", "", "", 240, "", "", ""},
        {"time with text after", "300s", "0", "", "", "", "", "", "", 300, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProductConfig p;
        p.InstallTime = c.install_time;
        p.Installurl.OnlyUseLocalUrl = c.only_local;
        p.Installurl.Url_Install = c.local_install;
        p.Runtime.install_url = c.server_install;
        p.Runtime.netfx_minver = c.netfx_minver;
        p.Runtime.netfxlite_url = c.netfx_url;
        p.Dotnetminver = c.local_minver;
        p.Dotneturl = c.local_url;
        ComputeDotNetPair(p);
        ComputeEffectiveValues(p);
        // Times of 120 and 600 are accepted as they are, while 90, 1000 and an empty text fall
        // back to 240. Digits followed by other text still count, so "300s" gives 300.
        EXPECT_EQ(p.EffectiveInstallTime, c.time);
        EXPECT_EQ(p.EffectiveInstallUrl, c.install_url);
        EXPECT_EQ(p.EffectiveDotnetMinVer, c.dotnet_ver);
        EXPECT_EQ(p.EffectiveDotnetUrl, c.dotnet_url);
    }
    ProductConfig p;
    p.Url_License = "http://l/license";
    p.Languages = "English";
    ComputeEffectiveValues(p);
    EXPECT_EQ(p.EffectiveLicenseUrl, "http://l/license");
    EXPECT_EQ(p.EffectiveLanguages, "English");
    // The server's licence address and languages replace the local ones once they are set. The
    // effective fields are plain results, so they change only when ComputeEffectiveValues runs
    // again.
    p.Runtime.oiap_url = "http://s/license";
    p.Runtime.languages = "English,Deutsch";
    ComputeEffectiveValues(p);
    EXPECT_EQ(p.EffectiveLicenseUrl, "http://s/license");
    EXPECT_EQ(p.EffectiveLanguages, "English,Deutsch");
}

// The whole step against the simulator: the service form is asked, the answer applied, the
// track fields and the tracking id stored; without a service everything stays embedded.
TEST_F(ServerXmlTest, LoadAgainstTheService) {
    // Loading needs a client sign, which is looked up and stored in the registry, so the tree must
    // exist before LoadServerXml is called.
    test::TempTree tree;
    test::VendorSim sim;
    // Port 0 lets the system choose a free port, so addresses in the answer are written with
    // ${base}, which the simulator fills in.
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0}],
      "runtimes":[{"product_id":"1234","runtime":{"version":"2.0.1","md5":"M32","history_md5_32":"H32",
                   "md5_64":"M64","history_md5_64":"","banner_url":"${base}/banner"},
                   "bind":[{"ProductID":"501","Url_Down":"${base}/dep","md5":"D1"}]}]})"))
        << sim.error();
    ProductConfig p;
    // AppID and Channel stay empty, which leads to the service form of the address and not the
    // static file.
    p.ServerHost = sim.Url("/");
    p.ProductID = "1234";
    p.ProductBrand = "Kestrelvane";
    int fetched = 0;
    // The callback supplies the tracking ID. It counts its calls because the ID must be fetched
    // exactly once per load.
    EXPECT_TRUE(LoadServerXml(p, [&] {
        ++fetched;
        return std::string("trk-9");
    }));
    EXPECT_EQ(fetched, 1);
    auto asked = sim.Journal("runtime");
    // The journal is indexed right below, so its size has to be certain first.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].version, "HTTP/1.0");
    EXPECT_EQ(asked[0].Param("product_id"), "1234");
    EXPECT_FALSE(asked[0].Param("client_sign").empty());
    EXPECT_FALSE(asked[0].Param("orb").empty());
    EXPECT_EQ(p.Runtime.version, "2.0.1");
    // The real clock is used here, so only the part of the address before the time can be
    // compared.
    EXPECT_EQ(p.Runtime.banner_url.rfind(sim.Url("/banner?_t="), 0), 0u) << p.Runtime.banner_url;
    ASSERT_EQ(p.dependents.size(), 1u);
    EXPECT_EQ(p.dependents[0].md5, "D1");
    // The empty history_md5_64 is left out, which gives three digests instead of four.
    EXPECT_EQ(track().GetTrackField("serverxmlmd5"), "M32,H32,M64");
    EXPECT_EQ(track().GetTrackField("xmlprodcutver"), "2.0.1");
    EXPECT_EQ(track().GetTrackId(), "trk-9");

    // Unknown product: 404 with a text body, nothing changes but the tracking id.
    ProductConfig other;
    other.ServerHost = sim.Url("/");
    other.ProductID = "99";
    other.dependents = {Dep("7", "http://local/7")};
    // The result is true even when the service has no description for the product, so callers
    // cannot learn from it whether an answer was applied.
    EXPECT_TRUE(LoadServerXml(other, [] { return std::string(); }));
    EXPECT_EQ(other.Runtime.version, "");
    EXPECT_EQ(other.Runtime.banner_url, "");
    // The embedded dependent is still there, since there was no bind list to merge.
    EXPECT_EQ(other.dependents.size(), 1u);

    // No service at all.
    sim.Stop();
    ProductConfig offline;
    // The address is the one the stopped simulator had, so the connection finds nobody listening.
    offline.ServerHost = p.ServerHost;
    offline.ProductID = "1234";
    EXPECT_TRUE(LoadServerXml(offline, [] { return std::string(); }));
    EXPECT_EQ(offline.Runtime.version, "");
    // The first load filled this field with "M32,H32,M64". It is empty now, so a later load
    // without an answer does not leave old digests behind.
    EXPECT_EQ(track().GetTrackField("serverxmlmd5"), "");
}

// A runtime description far larger than any real one is a failed fetch: nothing of it is used
// (the product record's values stay, as without a service), while the same description padded
// to just below the limit still applies.
TEST_F(ServerXmlTest, AnOversizedRuntimeDescriptionIsAFailedFetch) {
    test::TempTree tree;
    test::VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0}],
      "runtimes":[{"product_id":"1234","runtime":{"version":"2.0.1","md5":"M32"}}]})"))
        << sim.error();
    // The description is fetched once from the simulator so that the padded answers below carry a
    // real one and differ from it only in size.
    ProductConfig probe;
    probe.ServerHost = sim.Url("/");
    probe.ProductID = "1234";
    probe.ProductBrand = "Kestrelvane";
    const std::string url = RuntimeRequestUrl(probe, "sign", "1.0.0.0", false);
    int code = -1;
    const std::string real = ns_LUX::CurlRequest(ns_LUX::RequestMethod::Get, url, {}, true, false, "", code);
    ASSERT_EQ(code, 0);
    // Makes sure the version is in the text. Without this, an empty version for the oversized
    // answer could have another cause than its size.
    ASSERT_NE(real.find("2.0.1"), std::string::npos);

    // Answers every request with the description padded by blanks: to just past the limit under
    // /big/, to just below it elsewhere.
    test::LoopbackServer server([&](int fd) {
        std::string request;
        char buf[4096];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers, or until the client closes or fails.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // The blank in front ties the match to the start of the path in the request line, so
        // "/big/" further inside a path does not count.
        const bool big = request.find(" /big/") != std::string::npos;
        // The large body is one byte over the limit and the other 4096 bytes under it, so the size
        // alone makes the difference.
        const std::size_t size = big ? ns_LUX::kMaxAnswerSize + 1 : ns_LUX::kMaxAnswerSize - 4096;
        // The padding is size minus the length of the description, so the body matches
        // Content-Length exactly. Blanks after the root element are allowed in XML, so the padded
        // text still parses.
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(size) + "\r\n\r\n" + real + std::string(size - real.size(), ' ');
        // send may take only part of the data, so the loop continues from where it stopped. A
        // client that gives up on the large answer makes send fail, and MSG_NOSIGNAL turns that
        // into an error code instead of a signal that would end the test process.
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    // The handler refers to the fetched description, which is declared before the server and
    // therefore outlives it.
    ASSERT_GT(server.port(), 0);
    struct Case {
        const char* folder;
        const char* version;
    } cases[] = {{"/big/", ""}, {"/fits/", "2.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ProductConfig p;
        // The folder is part of the host address, so it opens the path of the request and tells
        // the handler which size to send.
        p.ServerHost = "http://127.0.0.1:" + std::to_string(server.port()) + c.folder;
        p.ProductID = "1234";
        p.ProductBrand = "Kestrelvane";
        // An answer that is too large counts like a missing service: the load still reports true,
        // and only the empty version shows that nothing was taken from it.
        EXPECT_TRUE(LoadServerXml(p, [] { return std::string(); }));
        EXPECT_EQ(p.Runtime.version, c.version);
    }
}

}  // namespace
}  // namespace orb
