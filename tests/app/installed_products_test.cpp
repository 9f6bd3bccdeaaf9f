/*
 * Checks the lookup of installed products in the registry, the search for the companion program
 * and the per-user DWORD helpers. A product is picked by its numeric PID and by signs of a
 * finished install, and only then is the requested string read from its key. The companion lookup
 * goes through both registry views and also needs the named file to exist, so the fixture's
 * TempTree serves for files as well as for a clean start. The user helpers must stay apart from
 * the machine root that the other lookups read.
 */
#include "app/installed_products.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

using platform::RegRoot;
using platform::Registry;
using platform::RegView;

const RegRoot kLm = RegRoot::LocalMachine;

class InstalledProductsTest : public ::testing::Test {
protected:
    // An empty string is still written as a value, which is how a test gets an InstallInfo that is
    // present but blank.
    void Product(const std::string& sub, std::optional<std::uint32_t> pid,
                 std::vector<std::pair<std::string, std::string>> strings) {
        const std::string key = "Software\\Kestrelvane\\" + sub;
        ASSERT_TRUE(Registry::CreateKey(kLm, key));
        if (pid) {
            ASSERT_TRUE(Registry::SetDword(kLm, key, "PID", *pid));
        }
        for (const auto& [name, text] : strings) {
            ASSERT_TRUE(Registry::SetString(kLm, key, name, text));
        }
    }
    test::TempTree tree_;
};

TEST_F(InstalledProductsTest, NothingRecordedMeansNotFound) {
    EXPECT_EQ(FindInstalledProductValue("Kestrelvane", "Version", 77), std::nullopt);
    // The wrapper turns "not found" into an empty string, so its callers can't tell a missing
    // product from one without a version; FindInstalledProductValue keeps the two apart.
    EXPECT_EQ(GetInstalledVersion("Kestrelvane", 77), "");
    EXPECT_EQ(FindInstalledProductValue("", "Version", 77), std::nullopt);
}

TEST_F(InstalledProductsTest, OnlyAFinishedInstallWithThePidCounts) {
    // Subkeys enumerate in name order: the unfinished A comes before the finished B.
    Product("A Unfinished", 77, {{"Version", "9.9.9"}, {"InstallInfo", ""}});
    // Entry A has the right PID, so stopping at the first match would give 9.9.9. B has an
    // InstallDate but no InstallInfo and C has the reverse, yet both are found, so neither value
    // is required by itself.
    Product("B Finished", 77, {{"Version", "13.0.19"}, {"InstallDate", "20240101"},
                               {"InstallName", "/opt/Kestrelvane/Pivotdesk/pivotdesk"},
                               {"InstallPath", "/opt/Kestrelvane/Pivotdesk"}});
    Product("C Other", 78, {{"Version", "1.0"}, {"InstallInfo", "done"}});

    EXPECT_EQ(FindInstalledProductValue("Kestrelvane", "Version", 77), std::optional<std::string>("13.0.19"));
    EXPECT_EQ(GetInstalledVersion("Kestrelvane", 77), "13.0.19");
    EXPECT_EQ(GetInstalledName("Kestrelvane", 77), "/opt/Kestrelvane/Pivotdesk/pivotdesk");
    EXPECT_EQ(GetInstalledPath("Kestrelvane", 77), "/opt/Kestrelvane/Pivotdesk");
    EXPECT_EQ(GetInstalledVersion("Kestrelvane", 78), "1.0");
    EXPECT_EQ(GetInstalledVersion("kestrelvane", 78), "1.0");  // keys compare without case
    EXPECT_EQ(FindInstalledProductValue("Kestrelvane", "Version", 79), std::nullopt);
}

TEST_F(InstalledProductsTest, FoundWithAnEmptyValueWhenTheNameIsMissing) {
    Product("Prod", 5, {{"InstallInfo", "x"}});
    // The product matches but has no Version, so the result is an empty string rather than
    // nullopt.
    EXPECT_EQ(FindInstalledProductValue("Kestrelvane", "Version", 5), std::optional<std::string>(""));
}

TEST_F(InstalledProductsTest, PidMustBeADword) {
    const std::string key = "Software\\Kestrelvane\\Prod";
    // The PID is stored as text. InstallInfo is filled in, so the value's type is the one reason
    // left for not finding the product.
    ASSERT_TRUE(Registry::SetString(kLm, key, "PID", "5"));
    ASSERT_TRUE(Registry::SetString(kLm, key, "InstallInfo", "x"));
    ASSERT_TRUE(Registry::SetString(kLm, key, "Version", "2.0"));
    EXPECT_EQ(FindInstalledProductValue("Kestrelvane", "Version", 5), std::nullopt);
}

TEST_F(InstalledProductsTest, CompanionNeedsAnExistingPathInEitherView) {
    const std::string key = "Software\\Kestrelvane\\Kestrelvane Tevnook";
    EXPECT_FALSE(IsCompanionInstalled());
    // Opened with create semantics in both views.
    EXPECT_TRUE(Registry::KeyExists(kLm, key, RegView::Native));
    EXPECT_TRUE(Registry::KeyExists(kLm, key, RegView::View32));

    tree_.Write("sysroot/opt/Tevnook/tevnook", "bin");
    const std::string present = tree_.Path("sysroot/opt/Tevnook/tevnook");

    ASSERT_TRUE(Registry::SetString(kLm, key, "InstallName", tree_.Path("nowhere/tevnook"), RegView::Native));
    EXPECT_FALSE(IsCompanionInstalled());

    // The native view still names a file that doesn't exist, so this answer shows that the search
    // goes on to the 32-bit view.
    ASSERT_TRUE(Registry::SetString(kLm, key, "InstallName", present, RegView::View32));
    EXPECT_TRUE(IsCompanionInstalled());
    EXPECT_EQ(GetCompanionPath(), present);

    ASSERT_TRUE(Registry::SetString(kLm, key, "InstallName", tree_.Path("other"), RegView::View32));
    // Both views now name existing files, so only the order of asking decides which path comes
    // back.
    tree_.Write("other", "x");
    ASSERT_TRUE(Registry::SetString(kLm, key, "InstallName", present, RegView::Native));
    EXPECT_EQ(GetCompanionPath(), present);  // the 64-bit view is asked first
}

TEST_F(InstalledProductsTest, UserDwordsLiveInTheUserStore) {
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // A missing value reads as 0, as does one of the wrong type below, so the result can't be told
    // from a stored 0.
    EXPECT_EQ(ReadUserDword(key, "SecureProtocols"), 0u);
    ASSERT_TRUE(WriteUserDword(key, "SecureProtocols", 0xA80));
    EXPECT_EQ(ReadUserDword(key, "SecureProtocols"), 0xA80u);
    EXPECT_EQ(Registry::GetDword(RegRoot::CurrentUser, key, "SecureProtocols"), std::optional<std::uint32_t>(0xA80));
    // The write must not show up under the machine root, where the same key path could exist too.
    EXPECT_FALSE(Registry::GetDword(kLm, key, "SecureProtocols").has_value());
    ASSERT_TRUE(Registry::SetString(RegRoot::CurrentUser, key, "Text", "1"));
    EXPECT_EQ(ReadUserDword(key, "Text"), 0u);  // not a DWORD
}

}  // namespace
}  // namespace orb
