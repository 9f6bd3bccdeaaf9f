/*
 * Loads product descriptions from a table of embedded resources and checks the resulting
 * ProductConfig, together with what the load passes on to the TrackReport and the registry. Load
 * wraps the elements of a test in a Product root, Embed publishes the text as a resource, and
 * LoadLocalXml then reads it back into product_. Settings supply fallback values, so they have to
 * be loaded before a description is.
 */
#include "config/local_xml.h"

#include <gtest/gtest.h>

#include "app/settings.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "telemetry/track_report.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

using platform::RegRoot;
using platform::Registry;

// These two values are what the tests expect where a description gives no ServerHost or no usable
// Url_License.
const char* kSettings =
    "<settings><platform_api_base>http://vendor.test/api/</platform_api_base>"
    "<license_url>http://vendor.test/license</license_url></settings>";

// The fixture object is new for each test, but Settings, TrackReport and the resource table belong
// to the process and must be set and cleared by hand.
class LocalXmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::LoadFromXml(kSettings);
        // Dependents and fields recorded by an earlier test would otherwise be counted in this
        // one.
        TrackReport::Instance().ResetForTest();
    }
    void TearDown() override {
        // The published table refers to entry_ and xml_, which end with the fixture, so it is
        // dropped while they still exist.
        platform::Resources::Reset();
        Settings::Reset();
    }
    // Makes the given text the embedded product description.
    void Embed(const std::string& xml) {
        // The text is kept in a member because entry_ holds only a raw pointer to its bytes. It
        // must be assigned before data() is taken, and must not change while the resource is in
        // use.
        xml_ = xml;
        entry_ = {"XML", 106, reinterpret_cast<const unsigned char*>(xml_.data()), xml_.size()};
        // A test may embed several descriptions in turn, so the former table is removed before the
        // new one is set.
        platform::Resources::Reset();
        platform::Resources::SetCompiledTable(&entry_, 1);
    }
    bool Load(const std::string& product_children) {
        Embed("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Product>" + product_children + "</Product>");
        // Starting from a new record keeps the results of one load out of the next.
        product_ = ProductConfig();
        return LoadLocalXml(product_);
    }

    // Members are built before SetUp runs and destroyed after TearDown, so the tree is in place
    // for the whole test.
    test::TempTree tree_;
    std::string xml_;
    platform::ResourceEntry entry_{};
    ProductConfig product_;
};

// A load fails only when the description as a whole cannot be used. An element that is absent is
// no failure, as the bare Product root at the end shows.
TEST_F(LocalXmlTest, FailuresOfTheDescription) {
    platform::Resources::Reset();
    ProductConfig p;
    EXPECT_FALSE(LoadLocalXml(p)) << "no resource";
    Embed("");
    EXPECT_FALSE(LoadLocalXml(p)) << "empty resource";
    // The Product element is left unclosed on purpose; the complete ProductName inside it does not
    // rescue the load.
    Embed("<Product><ProductName>x</ProductName>");
    EXPECT_FALSE(LoadLocalXml(p)) << "does not parse";
    Embed("<Other/>");
    EXPECT_FALSE(LoadLocalXml(p)) << "no Product root";
    Embed("<Product/>");
    EXPECT_TRUE(LoadLocalXml(p)) << "every element is optional";
}

// A missing element takes the host from the settings, but an empty one counts as given: it gets no
// default, only the slash, and ends up as "/".
TEST_F(LocalXmlTest, ServerHostGetsExactlyOneSlash) {
    struct Case {
        const char* element;
        const char* expected;
    } cases[] = {
        {"<ServerHost>http://h/api/</ServerHost>", "http://h/api/"},
        {"<ServerHost>http://h/api</ServerHost>", "http://h/api/"},
        {"", "http://vendor.test/api/"},
        {"<ServerHost></ServerHost>", "/"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Load(c.element));
        EXPECT_EQ(product_.ServerHost, c.expected) << c.element;
        // The tracker must receive the finished host, with the same slash, and not the raw text of
        // the element.
        EXPECT_EQ(TrackReport::Instance().GetTrackServerHost(), c.expected) << c.element;
    }
}

// FoldBottom stays empty when its element is empty and becomes "1" only when the element is
// missing. Url_License falls back to the settings in both cases, and only a non-empty address of
// its own replaces that.
TEST_F(LocalXmlTest, DefaultsApplyOnlyToMissingElementsExceptLicence) {
    ASSERT_TRUE(Load("<FoldBottom></FoldBottom><Url_License></Url_License>"));
    EXPECT_EQ(product_.FoldBottom, "");
    EXPECT_EQ(product_.Url_License, "http://vendor.test/license");
    ASSERT_TRUE(Load(""));
    EXPECT_EQ(product_.FoldBottom, "1");
    EXPECT_EQ(product_.Url_License, "http://vendor.test/license");
    ASSERT_TRUE(Load("<Url_License>http://own/licence</Url_License>"));
    EXPECT_EQ(product_.Url_License, "http://own/licence");
}

// Entities are decoded, CDATA text is taken literally, and the first of two elements with the same
// name wins.
TEST_F(LocalXmlTest, FieldsEntitiesCdataAndGroups) {
    ASSERT_TRUE(Load(
        "<ProductName>A &amp; B</ProductName><ProductArg><![CDATA[--x <y>]]></ProductArg>"
        "<ProductID>1234</ProductID><AppID>app</AppID><Channel>web</Channel>"
        "<Downurl><OnlyUseLocalUrl>1</OnlyUseLocalUrl><Url_Down>http://d/32</Url_Down></Downurl>"
        "<Downurl_x64><Url_Down>http://d/64</Url_Down></Downurl_x64>"
        "<Installurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Install>http://t</Url_Install></Installurl>"
        "<Languages>English,Deutsch</Languages><ChannelFlag>ignored</ChannelFlag>"
        "<ProductName>second is ignored</ProductName>"));
    EXPECT_EQ(product_.ProductName, "A & B");
    EXPECT_EQ(product_.ProductArg, "--x <y>");
    EXPECT_EQ(product_.Downurl.OnlyUseLocalUrl, "1");
    EXPECT_EQ(product_.Downurl.Url_Down, "http://d/32");
    EXPECT_EQ(product_.Installurl.OnlyUseLocalUrl, "0");
    EXPECT_EQ(product_.Installurl.Url_Install, "http://t");
    EXPECT_EQ(product_.Languages, "English,Deutsch");
    // The path carries the product ID, so products with different IDs keep separate run files.
    EXPECT_TRUE(product_.RunConfigPath.ends_with("/ORB_DOWNTASK_1234.xml")) << product_.RunConfigPath;
}

// Calls ReadProductFields directly, because its flag then chooses the 64-bit group whatever
// machine the test runs on.
TEST_F(LocalXmlTest, The64BitGroupIsReadOnlyWhenAsked) {
    pugi::xml_document doc;
    doc.load_string("<Product><Downurl_x64><Url_Down>http://d/64</Url_Down></Downurl_x64></Product>");
    ProductConfig p;
    ReadProductFields(doc.child("Product"), false, p);
    EXPECT_EQ(p.Downurl_x64.Url_Down, "");
    ReadProductFields(doc.child("Product"), true, p);
    EXPECT_EQ(p.Downurl_x64.Url_Down, "http://d/64");
}

// An item needs a product ID and at least one of the two URLs. Number 13 has no URL and the fourth
// item has no ID, so three of five remain, in document order.
TEST_F(LocalXmlTest, DependentsKeptOnlyWithIdAndAUrl) {
    ASSERT_TRUE(Load(
        "<Dependent>"
        "<item><ProductID>11</ProductID><Url_Down>http://a</Url_Down></item>"
        "<item><ProductID>12</ProductID><Url_Downx64>http://b</Url_Downx64><ForceInstall>false</ForceInstall></item>"
        "<item><ProductID>13</ProductID></item>"
        "<item><Url_Down>http://c</Url_Down></item>"
        "<item><ProductID>14</ProductID><Url_Down>http://d</Url_Down><ForceInstall></ForceInstall></item>"
        "</Dependent>"));
    ASSERT_EQ(product_.dependents.size(), 3u);
    EXPECT_EQ(product_.dependents[0].ProductID, "11");
    EXPECT_EQ(product_.dependents[0].ForceInstall, "true") << "a missing ForceInstall counts as forced";
    EXPECT_EQ(product_.dependents[1].ForceInstall, "false");
    // An empty ForceInstall is kept as it is and counts as not forced, unlike a missing one, which
    // becomes "true".
    EXPECT_EQ(product_.dependents[2].ForceInstall, "");
    auto records = TrackReport::Instance().Dependents();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[11].force);
    EXPECT_FALSE(records[12].force);
    EXPECT_FALSE(records[14].force);
    // count() is used for the absent record because operator[] would create it.
    EXPECT_EQ(records.count(13), 0u);
}

TEST_F(LocalXmlTest, ConfigFolderUsesBrandOrDefaultWord) {
    ASSERT_TRUE(Load("<ProductBrand>Acme</ProductBrand>"));
    EXPECT_EQ(product_.ConfigFolder, platform::SharedDataFolder() + "Acme/");
    ASSERT_TRUE(Load(""));
    EXPECT_EQ(product_.ConfigFolder, platform::SharedDataFolder() + "Kestrelvane/");
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(product_.ConfigFolder.rfind(tree_.root(), 0), 0u) << "stays inside the test tree";
}

TEST_F(LocalXmlTest, IdentityReachesTheTrackReport) {
    ASSERT_TRUE(Load("<ProductBrand>Kestrelvane</ProductBrand><ProductID>1234</ProductID><AppID>kv</AppID>"
                     "<Channel>web</Channel>"));
    TrackReport& t = TrackReport::Instance();
    EXPECT_EQ(t.GetTrackField("product_id"), "1234");
    EXPECT_EQ(t.GetTrackField("channel"), "web");
    // No channel was registered before in this tree, so the first one also becomes the default.
    EXPECT_EQ(t.GetTrackField("defchannel"), "web");
    // 39 is the full length of a sign, braces included; the value itself is generated and cannot
    // be known beforehand.
    EXPECT_EQ(t.GetTrackField("client_sign").size(), 39u);
    // Loading also registers the channel, under a value named after the AppID.
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\PimCX", "kv", platform::RegView::View32), "web");
}

// A folder from the server wins over the custom path, and the custom path wins over the place of
// an installed copy. The result for an installed copy is the folder above the brand:
// "/srv/apps/Kestrelvane/Sample/" gives "/srv/apps/".
TEST_F(LocalXmlTest, InitialInstallFolder) {
    // An installed copy under the brand's folder.
    Registry::SetDword(RegRoot::LocalMachine, "Software\\Kestrelvane\\Sample", "PID", 1234);
    Registry::SetString(RegRoot::LocalMachine, "Software\\Kestrelvane\\Sample", "InstallDate", "20240101");
    Registry::SetString(RegRoot::LocalMachine, "Software\\Kestrelvane\\Sample", "InstallPath",
                        "/srv/apps/Kestrelvane/Sample/");
    ProductConfig p;
    p.ProductBrand = "Kestrelvane";
    p.ProductID = "1234";
    struct Case {
        const char* custom;
        const char* server;
        std::string expected;
    } cases[] = {
        {"", "", "/srv/apps/"},
        {"/tmp/custom/", "", "/tmp/custom/"},
        {"/no-such-root-dir/x/", "", "/srv/apps/"},
        {"/tmp/custom/", "/tmp/server/", "/tmp/server/"},
        {"%LocalAppData%", "", platform::InteractiveUserDataFolder()},
    };
    // The third case names a custom path under a top folder that does not exist, so it is passed
    // over and the installed copy decides. The last one uses a placeholder, which is replaced by
    // the user's data folder.
    for (const Case& c : cases) {
        p.CustomInstallPath = c.custom;
        EXPECT_EQ(InitialInstallFolder(p, c.server), c.expected) << c.custom << " / " << c.server;
    }
    p.CustomInstallPath = "";
    // The registry still holds product 1234, so an ID of 99 finds nothing and the result is empty.
    p.ProductID = "99";
    EXPECT_EQ(InitialInstallFolder(p, ""), "") << "no installed copy of this product";
}

}  // namespace
}  // namespace orb
