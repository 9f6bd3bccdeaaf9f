// Task building from the product record, and the two disk-space helpers, on a machine whose
// answers the test gives.
#include "install/task_builder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "platform/folders.h"
#include "telemetry/track_report.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

// Feeds product records to the task builder and checks the tasks that come out: address, digest
// list, folder, flags and order. FakeMachine answers the builder's questions through lambdas that
// hold a pointer to it, so it must outlive the queries made from it, and a changed field shows in
// the next call. Product and Dep give records with telling values, of which each case changes a
// few. Building also writes into the record and the track report, so the looped cases start from a
// fresh record. The last tests call the two disk-space helpers and the real folder maker directly.
struct FakeMachine {
    bool is64 = true;
    std::int64_t package_size = 0;
    // The lookup takes the exact string, trailing slash included: with "/save/" set, a question
    // about "/save" would be answered with plenty.
    std::map<std::string, std::uint64_t> free;  // by folder or root; missing: plenty
    std::vector<std::string> drives;
    std::vector<std::string> refused;           // folders make_folder fails for
    std::vector<std::string> made;
    bool companion = false;

    MachineQueries Queries() {
        MachineQueries q;
        q.is_64bit = [this] { return is64; };
        q.free_bytes = [this](const std::string& f) {
            auto it = free.find(f);
            // The one is widened before the shift, since shifting a 32-bit int by 40 is undefined.
            // The result is 2^40 bytes.
            return it == free.end() ? std::uint64_t(1) << 40 : it->second;
        };
        q.fixed_drives = [this] { return drives; };
        q.make_folder = [this](const std::string& f) {
            // A refused folder returns before it is noted in made, so that list holds only folders
            // that were granted.
            for (const std::string& r : refused)
                if (r == f) return false;
            made.push_back(f);
            return true;
        };
        q.package_size = [this](const std::string&) { return package_size; };
        q.companion_installed = [this] { return companion; };
        return q;
    }
};

// Digests, fork mark and force flag stay at their defaults, so a test sets only what it is about.
DependentItem Dep(const std::string& id, const std::string& url32, const std::string& url64) {
    DependentItem d;
    d.ProductID = id;
    d.Url_Down = url32;
    d.Url_Downx64 = url64;
    return d;
}

// All four addresses and all four digests differ, so a task's address and digest list show which
// source and which bitness were picked.
ProductConfig Product() {
    ProductConfig p;
    p.ProductID = "1234";
    p.ProductName = "Sample";
    p.ProductExe = "sample";
    p.ProductArg = "--start";
    p.ProductInstallArg = "/EXTRA";
    p.ProductInsCmple = "layer";
    p.ConfigFolder = "/save/";
    p.Downurl.Url_Down = "http://local/32";
    p.Downurl_x64.Url_Down = "http://local/64";
    p.Runtime.download_url = "http://srv/32";
    p.Runtime.download_url_x64 = "http://srv/64";
    p.Runtime.md5 = "M32";
    p.Runtime.history_md5_32 = "H32";
    p.Runtime.md5_64 = "M64";
    p.Runtime.history_md5_64 = "H64";
    p.Runtime.version = "9.1";
    return p;
}

class TaskBuilderTest : public ::testing::Test {
protected:
    void SetUp() override { TrackReport::Instance().ResetForTest(); }
    // The record is taken by reference because the builder changes it: StartupProduct,
    // ConfigFolder and DefaultInstallFolder are read back from it after the call.
    BuiltTasks Build(ProductConfig& p, bool fork_mode = false) {
        return BuildProductAndDepentTask(p, fork_mode, machine_.Queries(), TrackReport::Instance());
    }
    test::TempTree tree_;
    FakeMachine machine_;
};

// One bitness holds for the whole table. 64 needs a 64-bit machine, an x64 address for the product
// from the server or the local record, and an x64 address for each dependent. In the second case
// dependent 6 has none, so the product and dependent 5 also fall back to their 32-bit addresses.
TEST_F(TaskBuilderTest, PackageBitness) {
    struct Case {
        const char* what;
        bool is64;
        std::vector<DependentItem> deps;
        std::string local64, server64;
        const char* bits;
        std::string product_url, dep_url;
    } cases[] = {
        {"64-bit everywhere", true, {Dep("5", "http://d/32", "http://d/64")}, "http://local/64", "http://srv/64", "64",
         "http://srv/64", "http://d/64"},
        {"one dependent without x64", true, {Dep("5", "http://d/32", "http://d/64"), Dep("6", "http://e/32", "")},
         "http://local/64", "http://srv/64", "32", "http://srv/32", "http://d/32"},
        {"32-bit machine", false, {Dep("5", "http://d/32", "http://d/64")}, "http://local/64", "http://srv/64", "32",
         "http://srv/32", "http://d/32"},
        {"only the server has x64", true, {}, "", "http://srv/64", "64", "http://srv/64", ""},
        {"only the local x64 url", true, {}, "http://local/64", "", "64", "http://local/64", ""},
        {"no x64 url at all", true, {}, "", "", "32", "http://srv/32", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the reset, a bitness reported by the case before could pass for this one's.
        TrackReport::Instance().ResetForTest();
        machine_.is64 = c.is64;
        ProductConfig p = Product();
        p.dependents = c.deps;
        p.Downurl_x64.Url_Down = c.local64;
        p.Runtime.download_url_x64 = c.server64;
        BuiltTasks b = Build(p);
        EXPECT_EQ(b.use_64bit, std::string(c.bits) == "64");
        EXPECT_EQ(TrackReport::Instance().GetTrackField("downpackagebits"), c.bits);
        // The product comes first, followed by one task for each dependent. The size is asserted
        // because the lines below index into the list.
        ASSERT_EQ(b.tasks.size(), 1 + c.deps.size());
        EXPECT_EQ(b.tasks[0].Url, c.product_url);
        if (!c.deps.empty()) {
            EXPECT_EQ(b.tasks[1].Url, c.dep_url);
        }
    }
}

// The server's address wins unless it is empty or OnlyUseLocalUrl is "1" for the bitness in use;
// the flag of the other bitness has no effect. With a local address the server's digests are not
// used, and only the comma between the two empty parts remains.
TEST_F(TaskBuilderTest, LocalUrlAndDigestLists) {
    struct Case {
        const char* what;
        bool is64;
        // Only the server's 32-bit address varies. The x64 one keeps the value from Product, which
        // is why the last case expects the server's 64-bit address and digests.
        std::string only_local32, only_local64, server32;
        std::string url, md5;
    } cases[] = {
        {"server url, 32-bit", false, "", "", "http://srv/32", "http://srv/32", "M32,H32"},
        {"OnlyUseLocalUrl 1", false, "1", "", "http://srv/32", "http://local/32", ","},
        {"no server url", false, "", "", "", "http://local/32", ","},
        {"flag of the other bitness", false, "", "1", "http://srv/32", "http://srv/32", "M32,H32"},
        {"64-bit local flag", true, "", "1", "http://srv/32", "http://local/64", ","},
        {"64-bit server url", true, "1", "", "http://srv/32", "http://srv/64", "M64,H64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine_.is64 = c.is64;
        ProductConfig p = Product();
        p.Downurl.OnlyUseLocalUrl = c.only_local32;
        p.Downurl_x64.OnlyUseLocalUrl = c.only_local64;
        p.Runtime.download_url = c.server32;
        BuiltTasks b = Build(p);
        ASSERT_EQ(b.tasks.size(), 1u);
        EXPECT_EQ(b.tasks[0].Url, c.url);
        EXPECT_EQ(b.tasks[0].Md5List, c.md5);
    }

    // A digest without history: the product keeps the comma, a dependent does not.
    machine_.is64 = false;
    ProductConfig p = Product();
    p.Runtime.history_md5_32 = "";
    DependentItem only = Dep("5", "http://d/32", "");
    only.md5 = "M32";
    DependentItem both = Dep("6", "http://e/32", "");
    both.md5 = "A";
    both.history_md5_32 = "B";
    DependentItem history = Dep("7", "http://f/32", "");
    history.history_md5_32 = "H";
    // These four cover each mix of digest and history. A dependent gets a comma only between two
    // non-empty parts: "M32", "A,B", "H" and the empty string. The product joins its parts with
    // the comma regardless, so "M32" without history gives "M32,".
    p.dependents = {only, both, history, Dep("8", "http://g/32", "")};
    BuiltTasks b = Build(p);
    ASSERT_EQ(b.tasks.size(), 5u);
    EXPECT_EQ(b.tasks[0].Md5List, "M32,");
    EXPECT_EQ(b.tasks[1].Md5List, "M32");
    EXPECT_EQ(b.tasks[2].Md5List, "A,B");
    EXPECT_EQ(b.tasks[3].Md5List, "H");
    EXPECT_EQ(b.tasks[4].Md5List, "");
}

TEST_F(TaskBuilderTest, TaskFieldsAndStartupProduct) {
    machine_.is64 = false;
    ProductConfig p = Product();
    DependentItem d = Dep("501", "http://d/32", "");
    d.ProductName = "Helper";
    d.ForceInstall = "True";
    d.ProductInsCmple = "dep-layer";
    p.dependents = {d};
    BuiltTasks b = Build(p);
    ASSERT_EQ(b.tasks.size(), 2u);
    const DownloadTask& t = b.tasks[0];
    EXPECT_EQ(t.TaskId, 1234);
    EXPECT_EQ(t.Kind, KindProduct);
    EXPECT_EQ(t.SaveFolder, "/save/");
    EXPECT_EQ(t.ServerVersion, "9.1");
    EXPECT_EQ(t.Name, "Sample");
    EXPECT_EQ(t.Exe, "sample");
    EXPECT_EQ(t.StartArg, "--start");
    EXPECT_EQ(t.InstallArg, "/EXTRA");
    EXPECT_EQ(t.CompatLayer, "layer");
    EXPECT_TRUE(t.Force);
    EXPECT_TRUE(t.IsStartup) << "an empty StartupProduct means the product";
    // The default is written back into the record, so after the build the record itself names
    // product 1234.
    EXPECT_EQ(p.StartupProduct, "1234");
    EXPECT_EQ(TrackReport::Instance().GetTrackField("startupproduct"), "1234");
    const DownloadTask& dep = b.tasks[1];
    EXPECT_EQ(dep.Kind, KindDependent);
    EXPECT_FALSE(dep.Force) << "only exactly \"true\" is forced";
    EXPECT_FALSE(dep.IsStartup);
    // The product's version 9.1 does not spill over to its dependents.
    EXPECT_EQ(dep.ServerVersion, "");
    EXPECT_EQ(dep.CompatLayer, "dep-layer");

    // A fresh record is needed, as p now carries the StartupProduct filled in by the first build.
    // Naming 501 moves the startup mark from the product to the dependent.
    ProductConfig q = Product();
    q.StartupProduct = "501";
    q.dependents = {d};
    BuiltTasks c = Build(q);
    ASSERT_EQ(c.tasks.size(), 2u);
    EXPECT_FALSE(c.tasks[0].IsStartup);
    EXPECT_TRUE(c.tasks[1].IsStartup);
    EXPECT_EQ(TrackReport::Instance().GetTrackField("startupproduct"), "501");
}

// A normal instance takes the product and the dependents without fork mark. A fork instance takes
// only the marked ones and leaves the product out. The record's order is kept, so the three
// dependents split into 1234, 700 on one side and 10819, 600 on the other.
TEST_F(TaskBuilderTest, ForkSplitAndCompanion) {
    // 10819 is the id that drops out when the companion is installed; 600 has the same fork mark
    // and stays.
    DependentItem fork = Dep("10819", "http://tev/32", "http://tev/64");
    fork.ForkInstall = "1";
    DependentItem other_fork = Dep("600", "http://f/32", "http://f/64");
    other_fork.ForkInstall = "1";
    DependentItem plain = Dep("700", "http://p/32", "http://p/64");
    plain.ForkInstall = "0";
    struct Case {
        const char* what;
        bool fork_mode, companion_installed;
        std::vector<std::int32_t> ids;
        bool has_fork;
    } cases[] = {
        {"normal instance", false, false, {1234, 700}, true},
        {"fork instance", true, false, {10819, 600}, true},
        {"fork instance, companion installed", true, true, {600}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine_.companion = c.companion_installed;
        ProductConfig p = Product();
        p.dependents = {fork, plain, other_fork};
        BuiltTasks b = Build(p, c.fork_mode);
        std::vector<std::int32_t> ids;
        for (const DownloadTask& t : b.tasks) ids.push_back(t.TaskId);
        EXPECT_EQ(ids, c.ids);
        // The flag is also true in a normal instance, where the marked dependents get no task.
        EXPECT_EQ(b.has_fork_dependents, c.has_fork);
    }
    // A companion that is installed is skipped before its fork mark is seen.
    machine_.companion = true;
    ProductConfig p = Product();
    p.dependents = {fork};
    // With 10819 as the only fork dependent nothing else can set the flag. In the third case
    // above, 600 still did.
    EXPECT_FALSE(Build(p).has_fork_dependents);
}

// A folder with exactly 5000 bytes free holds a package of 5000, while 4999 is too little. The new
// folder is then on the last drive, "/data/", which has no entry in free and so counts as nearly
// empty.
TEST_F(TaskBuilderTest, SaveFolderMovesWhenFull) {
    machine_.package_size = 5000;
    machine_.drives = {"/", "/data/"};
    struct Case {
        const char* what;
        std::uint64_t save_free;
        std::string folder;
    } cases[] = {
        {"room enough", 5000, "/save/"},
        {"too full", 4999, "/data/Kestrelvane/Download/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine_.free["/save/"] = c.save_free;
        ProductConfig p = Product();
        p.dependents = {Dep("5", "http://d/32", "http://d/64")};
        BuiltTasks b = Build(p);
        // The fake answers 5000 for each address and the table has two tasks, yet the total is
        // 5000: the dependent's size is not added.
        EXPECT_EQ(b.package_size, 5000);
        // The move changes the record as well as the tasks, and no task is left with the old
        // folder.
        EXPECT_EQ(p.ConfigFolder, c.folder);
        for (const DownloadTask& t : b.tasks) EXPECT_EQ(t.SaveFolder, c.folder);
    }
}

// Without a custom path the preset "/somewhere/" is replaced by the system's "/opt/", so a value
// in DefaultInstallFolder does not survive the build.
TEST_F(TaskBuilderTest, InstallRoot) {
    ProductConfig p = Product();
    p.DefaultInstallFolder = "/somewhere/";
    Build(p);
    EXPECT_EQ(p.DefaultInstallFolder, platform::SysPath("/opt/"));
    // The server's folder comes first when its root exists.
    ProductConfig q = Product();
    q.CustomInstallPath = "/nowhere-at-all/x/";
    // The temp tree exists but the test has not made "custom" in it, so the folder itself need not
    // be there beforehand.
    q.Runtime.custom_install_path = tree_.root() + "/custom/";
    Build(q);
    EXPECT_EQ(q.DefaultInstallFolder, tree_.root() + "/custom/");
}

// Drives are tried from the last to the first, and a drive qualifies only with more free space
// than asked for: of 1000 wanted, 1000 free fails and 1001 passes. If the folder cannot be made
// the search goes on with the next drive. The empty string means that no drive would do.
TEST_F(TaskBuilderTest, AutoSelectFolderOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> drives;
        std::map<std::string, std::uint64_t> free;
        std::vector<std::string> refused;
        std::string expected;
    } cases[] = {
        {"last drive first", {"/c/", "/d/"}, {}, {}, "/d/Kestrelvane/Download/"},
        {"equal space is not enough", {"/c/", "/d/"}, {{"/d/", 1000}}, {}, "/c/Kestrelvane/Download/"},
        {"one byte more is", {"/c/", "/d/"}, {{"/d/", 1001}}, {}, "/d/Kestrelvane/Download/"},
        {"folder cannot be made", {"/c/", "/d/"}, {}, {"/d/Kestrelvane/Download/"}, "/c/Kestrelvane/Download/"},
        {"no drive qualifies", {"/c/", "/d/"}, {{"/c/", 10}, {"/d/", 1000}}, {}, ""},
        {"no drives", {}, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case keeps free space and refusals of one case out of the next.
        FakeMachine m;
        m.drives = c.drives;
        m.free = c.free;
        m.refused = c.refused;
        EXPECT_EQ(AutoSelectFolder(1000, m.Queries()), c.expected);
    }
}

// Here equal space is enough, unlike in AutoSelectFolder: 1000 free holds 1000, 999 does not. With
// the estimate asked for, 2500 free passes for a package of 1000 and 999 fails. A package of size
// zero fits even where nothing is free.
TEST_F(TaskBuilderTest, CheckInstallSpaceBoundaries) {
    struct Case {
        std::uint64_t free;
        std::int64_t package;
        bool estimate;
        bool expected;
    } cases[] = {
        {1000, 1000, false, true}, {999, 1000, false, false}, {2500, 1000, true, true},
        {999, 1000, true, false},  {0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.free << " free, " << c.package << " package, estimate " << c.estimate);
        FakeMachine m;
        // The key must be the very string passed below, or the fake would report 2^40 bytes free.
        m.free["/inst/"] = c.free;
        EXPECT_EQ(CheckInstallSpace("/inst/", c.estimate, c.package, m.Queries()), c.expected);
    }
}

TEST_F(TaskBuilderTest, SystemFolderMaking) {
    // The real machine's folder maker: a folder of ours is used, a link is not.
    MachineQueries q = MachineQueries::System();
    EXPECT_TRUE(q.make_folder(tree_.Path("disk/Kestrelvane/Download/")));
    // Writing a file makes "target" a real folder. The link made next thus leads to something
    // usable, and the refusal is due to the link itself and not to a missing target.
    tree_.Write("target/keep", "");
    ASSERT_EQ(symlink(tree_.Path("target").c_str(), tree_.Path("linked").c_str()), 0);
    // The path has no trailing slash on purpose of the check: with one, path lookup follows the
    // link and finds the folder behind it.
    EXPECT_FALSE(q.make_folder(tree_.Path("linked")));
}

}  // namespace
}  // namespace orb
