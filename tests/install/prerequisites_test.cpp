// The .NET Framework prerequisite: the registry rules, the embedded checker for framework 2.0
// (written, run, deleted; its exit code alone decides), and the framework task in front of the
// table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "app/sys_folders.h"
#include "install/orb_mgr.h"
#include "install/prerequisites.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "telemetry/track_report.h"
#include "tests/install/fake_engine.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

using platform::Registry;
using platform::RegRoot;

// Drives OrbMgr through its framework prerequisite, with hand-made registry records and a shell
// script standing in for the embedded checker. The fixture points the product record at a folder
// below the shared data folder. EmbedChecker offers the script as a resource, Ready sets the
// required version and asks the manager, and Record reads the log the script leaves behind. A test
// therefore sets up registry and resources first, calls Ready, and looks at the log last. The
// track report and the resource table are shared by the whole process, so SetUp resets both.
const std::string kNdp = "Software\\Microsoft\\NET Framework Setup\\NDP";

// Version 4 keeps its values one key deeper than the others: "v4" gives NDP\v4\Full, "v2.0.50727"
// gives NDP\v2.0.50727. A failed assertion leaves only this helper; the test that called it is
// marked as failed but goes on.
void RecordFramework(const std::string& subkey, const std::string& version) {
    std::string key = kNdp + "\\" + subkey + (subkey.rfind("v4", 0) == 0 ? "\\Full" : "");
    ASSERT_TRUE(Registry::SetDword(RegRoot::LocalMachine, key, "Install", 1));
    ASSERT_TRUE(Registry::SetString(RegRoot::LocalMachine, key, "Version", version));
}

// With 2^40 bytes free everywhere and packages of size zero, lack of space cannot move the save
// folder, so a task's folder can be compared with folder_.
MachineQueries QuietMachine() {
    MachineQueries q;
    q.is_64bit = [] { return true; };
    q.free_bytes = [](const std::string&) { return std::uint64_t(1) << 40; };
    q.fixed_drives = [] { return std::vector<std::string>(); };
    q.make_folder = [](const std::string&) { return true; };
    q.package_size = [](const std::string&) { return std::int64_t(0); };
    q.companion_installed = [] { return false; };
    return q;
}

class PrerequisitesTest : public ::testing::Test {
protected:
    void SetUp() override {
        TrackReport::Instance().ResetForTest();
        platform::Resources::Reset();
        // The trailing slash matters: the tests append file names to folder_ directly.
        folder_ = platform::SharedDataFolder() + "Kestrelvane/";
        ASSERT_TRUE(EnsureFolder(folder_));
        record_ = tree_.Path("checker.log");
        config_ = "<?xml version=\"1.0\"?><configuration><startup/></configuration>\n";
        mgr_ = std::make_unique<OrbMgr>(std::make_unique<test::FakeEngine>(), QuietMachine());
        mgr_->Product().ConfigFolder = folder_;
        mgr_->Product().ProductID = "1234";
        mgr_->Product().EffectiveDotnetUrl = "http://dl.test/netfx/setup";
    }
    // The table's entries point into checker_ and config_, which die with the fixture, so the
    // table is cleared while they still exist.
    void TearDown() override { platform::Resources::Reset(); }

    // The embedded checker: a script that notes its run (and whether its configuration lies next
    // to it) and exits with the code.
    void EmbedChecker(int exit_code, bool with_config) {
        // $0 is the path the script was started by, so the configuration is looked for beside it
        // under the same name plus ".config". The "config" line is added only when cmp finds the
        // content equal. The exit code is that of the last line and does not depend on the
        // comparison.
        checker_ = "#!/bin/sh\necho ran >> '" + record_ + "'\ncmp -s \"$0.config\" '" + tree_.Path("expected.config") +
                   "' && echo config >> '" + record_ + "'\nexit " + std::to_string(exit_code) + "\n";
        tree_.Write("expected.config", config_);
        entries_.clear();
        // The entry takes the address of the string's bytes. checker_ must be complete before this
        // line and must not change while the table is in use.
        entries_.push_back({"EXE", 105, reinterpret_cast<const unsigned char*>(checker_.data()), checker_.size()});
        if (with_config)
            entries_.push_back({"XML", 109, reinterpret_cast<const unsigned char*>(config_.data()), config_.size()});
        // The table is handed over as pointer and count, so all entries are added first: a later
        // push_back could move them.
        platform::Resources::SetCompiledTable(entries_.data(), entries_.size());
    }
    // A missing log reads as the empty string, which is how the tests see that the checker did not
    // run.
    std::string Record() { return platform::PathExists(record_) ? tree_.Read("checker.log") : std::string(); }
    bool Ready(const std::string& required) {
        mgr_->Product().EffectiveDotnetMinVer = required;
        return mgr_->IsDotNetReady();
    }

    test::TempTree tree_;
    std::string folder_;
    std::string record_;
    std::string checker_;
    std::string config_;
    std::vector<platform::ResourceEntry> entries_;
    std::unique_ptr<OrbMgr> mgr_;
};

// The embedded checker would exit with 0, so the two false answers can only come from the
// registry. The recorded 4.5.51209 satisfies 4.0 and 4.5 but not 4.8, and a version 4 record does
// not stand in for 3.5. An empty requirement is met.
TEST_F(PrerequisitesTest, RegistryDecidesAboveFramework2) {
    EmbedChecker(0, true);
    RecordFramework("v4", "4.5.51209");
    struct Case {
        std::string required;
        bool ready;
    } cases[] = {{"", true}, {"4.0", true}, {"4.5", true}, {"4.8", false}, {"3.5", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.required);
        EXPECT_EQ(Ready(c.required), c.ready);
    }
    EXPECT_EQ(Record(), "") << "the checker runs only for 2.0";
    EXPECT_FALSE(platform::PathExists(folder_ + "NFWCHK.exe"));
}

// In the first two cases registry and checker disagree, and the answer follows the exit code both
// times.
TEST_F(PrerequisitesTest, CheckerAloneDecidesFramework2) {
    struct Case {
        const char* what;
        bool registry_has_2;
        int checker_exit;
        bool ready;
    } cases[] = {
        {"registry has 2.0, checker fails", true, 1, false},
        {"registry lacks 2.0, checker succeeds", false, 0, true},
        {"registry has 2.0, checker succeeds", true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one registry. Without this the 2.0 record of the first case would still
        // be there in the second, which needs it absent.
        Registry::DeleteKey(RegRoot::LocalMachine, kNdp);
        if (c.registry_has_2) RecordFramework("v2.0.50727", "2.0.50727.4927");
        // The script appends to its log, so a log left from the case before would show two runs.
        platform::RemoveFile(record_);
        EmbedChecker(c.checker_exit, true);
        EXPECT_EQ(Ready("2.0"), c.ready);
        EXPECT_EQ(Record(), "ran\nconfig\n") << "run once, with its configuration beside it";
        EXPECT_FALSE(platform::PathExists(folder_ + "NFWCHK.exe"));
        EXPECT_FALSE(platform::PathExists(folder_ + "NFWCHK.exe.config"));
    }
}

TEST_F(PrerequisitesTest, MissingCheckerResourcesLeaveTheRegistryAnswer) {
    RecordFramework("v2.0.50727", "2.0.50727.4927");
    // No checker at all.
    EXPECT_TRUE(Ready("2.0"));
    // A checker without its configuration: not run, and left where it was written.
    EmbedChecker(1, false);
    // The checker would exit with 1, so a true answer shows that the registry decided.
    EXPECT_TRUE(Ready("2.0"));
    EXPECT_EQ(Record(), "");
    EXPECT_TRUE(platform::PathExists(folder_ + "NFWCHK.exe"));
}

TEST_F(PrerequisitesTest, CheckerWrittenOverAnOldCopy) {
    tree_.Write("sysroot/var/lib/Kestrelvane/NFWCHK.exe", std::string(5000, 'x'));
    // Mode 0600 has no execute bit, and such a file cannot be started directly even by root. The
    // run succeeds only if the new copy replaces the content and is made executable again.
    ASSERT_EQ(chmod((folder_ + "NFWCHK.exe").c_str(), 0600), 0);
    EmbedChecker(0, true);
    EXPECT_TRUE(Ready("2.0"));
    EXPECT_EQ(Record(), "ran\nconfig\n");
}

// The recorded 4.5.51209 is below the required 4.8, so a framework task is due. It is added before
// the product's tasks are built and has to stay at the front of the table.
TEST_F(PrerequisitesTest, FrameworkTaskComesFirst) {
    RecordFramework("v4", "4.5.51209");
    mgr_->SetPrerequisiteSteps(StandardPrerequisiteSteps());
    mgr_->Product().EffectiveDotnetMinVer = "4.8";
    mgr_->Product().ProductID = "1234";
    // QuietMachine reports a 64-bit system, so the product needs an x64 address here.
    mgr_->Product().Downurl_x64.Url_Down = "http://dl.test/product";
    mgr_->AddDotNetTask();
    mgr_->BuildProductAndDepentTask();

    const std::vector<DownloadTask> tasks = mgr_->Tasks();
    ASSERT_EQ(tasks.size(), 2u);
    const DownloadTask& t = tasks[0];
    EXPECT_EQ(t.TaskId, DotNetTaskId);
    EXPECT_EQ(t.Kind, KindDotNet);
    EXPECT_EQ(t.Url, "http://dl.test/netfx/setup");
    EXPECT_EQ(t.SaveFolder, folder_);
    EXPECT_EQ(t.Name, ".NET Framework");
    EXPECT_EQ(t.Md5List, "") << "the framework package is not checked against a digest";
    EXPECT_TRUE(t.Force);
    EXPECT_FALSE(t.IsStartup);
    EXPECT_EQ(tasks[1].TaskId, 1234);
    // The report gets the version that is required, not the 4.5.51209 that was found.
    EXPECT_EQ(TrackReport::Instance().GetTrackField("dotnetver"), "4.8");
}

// When the installed version is high enough, neither the table nor the report is touched: the
// version field is filled only along with a task.
TEST_F(PrerequisitesTest, NoFrameworkTaskWhenReady) {
    RecordFramework("v4", "4.8.09037");
    mgr_->Product().EffectiveDotnetMinVer = "4.8";
    AddDotNetTask(*mgr_);
    EXPECT_TRUE(mgr_->Tasks().empty());
    EXPECT_EQ(TrackReport::Instance().GetTrackField("dotnetver"), "");
}

}  // namespace
}  // namespace orb
