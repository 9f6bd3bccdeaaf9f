// Installer command lines as the download thread builds them for every task of the table.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "app/sys_folders.h"
#include "install/orb_mgr.h"
#include "platform/files.h"
#include "telemetry/track_report.h"
#include "tests/install/fake_engine.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

// Checks what BuildInstallPara writes into the task table: the argument line, the install folder
// and the path of the program to start. Task makes a table row; a test appends its rows to an
// OrbMgr, calls BuildInstallPara with a language code, then looks the rows up by id. Rows must be
// appended before the build, which works on the table as it stands. The results depend on the kind
// of task, on which row is marked as the startup task, and on fork mode.
DownloadTask Task(std::int32_t id, TaskKind kind, const std::string& name, bool startup = false) {
    DownloadTask t;
    t.TaskId = id;
    t.Kind = kind;
    t.Name = name;
    // The id in the program name shows which row an ExePath came from, as in "run-501"; a nameless
    // task gets no program.
    t.Exe = name.empty() ? "" : "run-" + std::to_string(id);
    t.IsStartup = startup;
    return t;
}

// Each test starts with an empty orchestrator whose install root is "/opt/" and whose brand is
// Kestrelvane, so a startup task's folder becomes "/opt/Kestrelvane/" plus the task's name.
class InstallParaTest : public ::testing::Test {
protected:
    void SetUp() override {
        TrackReport::Instance().ResetForTest();
        mgr_ = std::make_unique<OrbMgr>(std::make_unique<test::FakeEngine>());
        mgr_->Product().ProductBrand = "Kestrelvane";
        mgr_->Product().ProductName = "Sample App";
        mgr_->Product().ProductID = "1234";
        mgr_->Run().InstallPath = "/opt/";
        mgr_->Startup().MainHwnd = 0x1A2B;
        temp_ = GetTempFolder();
        ASSERT_FALSE(temp_.empty());
    }
    // Returns a copy of the row. The id must belong to an appended task, since the lookup result
    // is dereferenced unchecked.
    DownloadTask Built(std::int32_t id) { return *mgr_->FindTask(id); }

    test::TempTree tree_;
    std::unique_ptr<OrbMgr> mgr_;
    std::string temp_;
};

TEST_F(InstallParaTest, StartupProductAsInTheWorkedExample) {
    DownloadTask product = Task(1234, KindProduct, "Sample App", true);
    product.Exe = "kestrelvane-sample";
    mgr_->AppendTask(product);
    mgr_->BuildInstallPara("ENG");

    const DownloadTask t = Built(1234);
    // The folder joins InstallPath, ProductBrand and the task name, and appears under two
    // switches. ORBWIN is the window handle in upper-case hexadecimal: 0x1A2B gives 1A2B.
    EXPECT_EQ(t.InstallParams, "/VERYSILENT /NOPAGE /LANG=ENG /LOG=\"" + temp_ +
                                   "ORB-Sample App.log\" /installpath: \"/opt/Kestrelvane/Sample App/\" "
                                   "/DIR=\"/opt/Kestrelvane/Sample App/\" /ORBWIN=1A2B /PID=1234");
    EXPECT_EQ(t.InstallDir, "/opt/Kestrelvane/Sample App/");
    EXPECT_EQ(t.ExePath, "/opt/Kestrelvane/Sample App/kestrelvane-sample");
    EXPECT_EQ(TrackReport::Instance().GetInstallerLogPath(), temp_ + "ORB-Sample App.log");
    EXPECT_EQ(TrackReport::Instance().GetTrackField("token"), "");
}

TEST_F(InstallParaTest, FrameworkTaskHasTheCommonLineOnly) {
    mgr_->AppendTask(Task(DotNetTaskId, KindDotNet, ".NET Framework"));
    mgr_->BuildInstallPara("DEU");
    const DownloadTask t = Built(DotNetTaskId);
    // The language passed in does not appear, and the common part keeps its trailing space, after
    // which other tasks' lines go on with /LANG.
    EXPECT_EQ(t.InstallParams, "/VERYSILENT /NOPAGE ");
    EXPECT_EQ(t.InstallDir, "");
    EXPECT_EQ(t.ExePath, "");
}

// The handle 0x2B must read "2B", not "0x2B" or "00002B"; the fork command line writes the same
// handle in decimal, as 43.
TEST_F(InstallParaTest, WindowTextHasNoPrefixOrLeadingZeros) {
    mgr_->Startup().MainHwnd = 0x2B;
    mgr_->AppendTask(Task(77, KindDependent, "Helper"));
    mgr_->BuildInstallPara("ENG");
    EXPECT_EQ(Built(77).InstallParams,
              "/VERYSILENT /NOPAGE /LANG=ENG /LOG=\"" + temp_ + "ORB-Helper.log\" /ORBWIN=2B /PID=77");
    EXPECT_EQ(Built(77).InstallDir, "");
    EXPECT_EQ(Built(77).ExePath, "");
}

TEST_F(InstallParaTest, StartupDependentTakesTheProductIntoItsFolder) {
    mgr_->AppendTask(Task(1234, KindProduct, "Sample App", false));
    mgr_->AppendTask(Task(88, KindDependent, "Other"));
    // The startup task is appended last, yet the product's line needs its folder, so the folder
    // has to be found before the product's line is built.
    mgr_->AppendTask(Task(501, KindDependent, "Viewer Pro", true));
    mgr_->BuildInstallPara("ENG");

    const std::string folder = "/opt/Kestrelvane/Viewer Pro/";
    const DownloadTask product = Built(1234);
    EXPECT_EQ(product.InstallDir, folder);
    EXPECT_EQ(product.ExePath, folder + "run-1234");
    // For the product the folder switches come before /ORBWIN and /PID; for the startup dependent
    // below they come at the end.
    EXPECT_NE(product.InstallParams.find(" /installpath: \"" + folder + "\" /DIR=\"" + folder + "\" /ORBWIN=1A2B /PID=1234"),
              std::string::npos)
        << product.InstallParams;

    const DownloadTask dep = Built(501);
    EXPECT_EQ(dep.InstallParams, "/VERYSILENT /NOPAGE /LANG=ENG /LOG=\"" + temp_ +
                                     "ORB-Viewer Pro.log\" /ORBWIN=1A2B /PID=501 /installpath: \"" + folder +
                                     "\" /DIR=\"" + folder + "\"");
    EXPECT_EQ(dep.ExePath, folder + "run-501");
    EXPECT_EQ(Built(88).InstallDir, "") << "a dependent that is not started chooses its own folder";
}

TEST_F(InstallParaTest, ProductWithoutAnyStartupTaskGetsEmptyFolders) {
    mgr_->AppendTask(Task(1234, KindProduct, "Sample App", false));
    mgr_->BuildInstallPara("ENG");
    const DownloadTask t = Built(1234);
    // Without a startup task there is no folder to take over: both switches are still written,
    // with empty quotes, and ExePath is the bare program name.
    EXPECT_NE(t.InstallParams.find(" /installpath: \"\" /DIR=\"\" /ORBWIN="), std::string::npos) << t.InstallParams;
    EXPECT_EQ(t.ExePath, "run-1234");
}

TEST_F(InstallParaTest, InstallArgumentIsAppendedVerbatim) {
    DownloadTask product = Task(1234, KindProduct, "Sample App", true);
    // The space and the quotes are there to show that nothing is quoted or escaped on the way.
    product.InstallArg = "tok en=1 \"x\"";
    DownloadTask dep = Task(501, KindDependent, "Helper");
    dep.InstallArg = "dep arg";
    mgr_->AppendTask(product);
    mgr_->AppendTask(dep);
    mgr_->BuildInstallPara("ENG");
    const std::string p = Built(1234).InstallParams;
    // The substring runs from /PID to the end of the line, so this also proves that the argument
    // comes last.
    EXPECT_EQ(p.substr(p.find(" /PID=")), " /PID=1234 /TOKEN_PRODUCTINSTALL_ARG=tok en=1 \"x\"");
    const std::string d = Built(501).InstallParams;
    EXPECT_EQ(d.substr(d.find(" /PID=")), " /PID=501 /TOKEN_PRODUCTINSTALL_ARG=dep arg");
    // Each task with an argument overwrites the field: first the product's text, then "dep arg".
    EXPECT_EQ(TrackReport::Instance().GetTrackField("token"), "dep arg") << "the last task with an argument";
}

// The companion's switches: /NOTRUN for a product task with its id always, for a dependent only
// in a fork instance, which also hands it the host information file.
TEST_F(InstallParaTest, CompanionSwitches) {
    // The rows cover both kinds with fork mode off and on. Only the dependent in a fork instance
    // gets the host file, and only the dependent outside one goes without /NOTRUN.
    struct Case {
        TaskKind kind;
        bool fork;
        bool not_run;
        bool host_info;
    } cases[] = {
        {KindDependent, false, false, false},
        {KindDependent, true, true, true},
        {KindProduct, false, true, false},
        {KindProduct, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + (c.fork ? " fork" : " normal"));
        // A new orchestrator per row, because each row adds a task with the same id and sets its
        // own fork mode.
        OrbMgr mgr(std::make_unique<test::FakeEngine>());
        mgr.Product().ProductID = "1234";
        mgr.Product().ProductBrand = "Kestrelvane";
        mgr.Run().SelectLang = "Bahasa Indonesia";
        mgr.Startup().ForkMode = c.fork;
        mgr.Startup().HostVersion = "3.1.0.2";
        mgr.AppendTask(Task(CompanionProductId, c.kind, "Tevnook", c.kind == KindProduct));
        mgr.BuildInstallPara("IND");
        const std::string p = mgr.FindTask(CompanionProductId)->InstallParams;
        EXPECT_EQ(p.find(" /NOTRUN") != std::string::npos, c.not_run) << p;
        const std::size_t at = p.find(" /HOSTINFOPATH=\"");
        EXPECT_EQ(at != std::string::npos, c.host_info) << p;
        if (at == std::string::npos) continue;
        // The joined text is found at the position of /NOTRUN itself, which proves that the two
        // switches are adjacent.
        EXPECT_EQ(p.find(" /NOTRUN /HOSTINFOPATH=\""), p.find(" /NOTRUN")) << "the host file follows /NOTRUN";
        // The switch with its leading space, equals sign and opening quote is 16 characters; 17
        // also takes off the closing quote, which the next check expects to end the line.
        const std::string path = p.substr(at + 16, p.size() - at - 17);
        EXPECT_EQ(p.back(), '"');
        ASSERT_EQ(path.rfind(temp_, 0), 0u) << path;
        EXPECT_TRUE(std::regex_match(path.substr(temp_.size()), std::regex("orb_fork_tev_[0-9]{14}\\.txt"))) << path;
        // The file exists once the command line is built, before any installer runs.
        const auto text = platform::ReadFile(path);
        ASSERT_TRUE(text.has_value());
        // The comparison stops before the value of orbversion, which changes with the build; the
        // next check covers the end of the text.
        EXPECT_EQ(text->rfind("{\"product_id\":\"1234\",\"prodcutver\":\"3.1.0.2\",\"orbversion\":\"", 0), 0u) << *text;
        EXPECT_NE(text->find(",\"selectlang\":\"Bahasa Indonesia\"}"), std::string::npos) << *text;
    }
}

}  // namespace
}  // namespace orb
