// The signed sample package run as the installer runs it: the product command line split into
// arguments, a listening installer window, the machine registry and folders in a test tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/installed_products.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/footer.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/signature.h"
#include "platform/window_channel.h"
#include "telemetry/track_report.h"
#include "tests/support/env_scope.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using orb::platform::Registry;
using orb::platform::RegRoot;

// File name of the program the package installs. The tests append it directly to a folder, so
// those folder strings must end in a slash.
constexpr char kAppName[] = "kestrelvane-sample";
constexpr char kDefaultKey[] = "Software\\Kestrelvane\\Kestrelvane Sample";

// Collects the text records the installer window receives.
class Window {
public:
    // The server starts in the constructor body, when mu_, cv_ and records_ already exist, because
    // a record may arrive as soon as it listens and the callback uses all three.
    Window() {
        ok_ = server_.StartWithFreeId([this](orb::platform::WindowRecord kind, const std::string& text) {
            // Other kinds of record are dropped, so the counts the tests compare are counts of
            // text records alone.
            if (kind != orb::platform::WindowRecord::Text) return;
            std::lock_guard<std::mutex> lock(mu_);
            records_.push_back(text);
            cv_.notify_all();
        });
    }
    bool ok() const { return ok_; }
    // Upper-case hexadecimal without a prefix, the form /ORBWIN= takes: an id of 0x1A2B becomes
    // "1A2B".
    std::string Hex() const {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%X", server_.id());
        return buf;
    }
    // Returns a copy made under the lock, so a caller can index it while further records come in.
    // It holds everything since the window was made, not just what is new since the last call.
    std::vector<std::string> Records() {
        std::lock_guard<std::mutex> lock(mu_);
        return records_;
    }
    // Waits for the n-th record (a generous bound, only so that a broken package cannot hang the test).
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        // The condition is tested before the first sleep, so a record that came earlier is not
        // missed. n is the total since the window was made; the result is false when the time runs
        // out first.
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return records_.size() >= n; });
    }

private:
    orb::platform::WindowChannelServer server_;
    bool ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> records_;
};

// Every test gets a new fixture, so the tree, the window's records and the log start out empty.
// Runs within one test share them: records add up and the log grows, which is why the looping
// tests compare counts against an earlier count.
class SamplePackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(window_.ok());
        temp_ = orb::platform::PrivateTempFolder();
        ASSERT_FALSE(temp_.empty());
        // This differs from the default folder, "Kestrelvane/Kestrelvane Sample/", so finding the
        // program here shows that the folder switches were obeyed. The space in the name makes the
        // quotes in the command line matter.
        dir_ = orb::platform::ProgramFilesFolder() + "Kestrelvane/Sample App/";
        log_ = temp_ + "ORB-Sample App.log";
        // Lower bound for the times in the event records, so it has to be taken before any package
        // runs.
        started_ = std::time(nullptr);
    }

    // The product command line as the installer writes it for a startup product.
    std::string ProductLine(const std::string& pid = "1234") const {
        return "/VERYSILENT /NOPAGE /LANG=ENG /LOG=\"" + log_ + "\" /installpath: \"" + dir_ + "\" /DIR=\"" + dir_ +
               "\" /ORBWIN=" + window_.Hex() + " /PID=" + pid;
    }
    // The line is split by SplitCommandLine, not by a shell, and the program itself becomes
    // argument zero. The call returns after the package has ended, so its exit code, log and
    // records can be checked straight away.
    orb::test::ToolResult Run(const std::string& line, const char* program = ORB_SAMPLE_PACKAGE_SIGNED) {
        std::vector<std::string> argv{program};
        for (auto& a : orb::platform::SplitCommandLine(line)) argv.push_back(a);
        return orb::test::RunTool(argv, tree_.root());
    }
    std::string Log() const { return orb::platform::ReadFile(log_).value_or(""); }
    // The record the track report keeps for a message, checked against the expected parts.
    void ExpectEvent(const std::string& message, const std::string& pid, const std::string& event,
                     const std::string& data) {
        EXPECT_LE(message.size(), orb::TrackReport::kMaxEventChars);
        auto record = orb::TrackReport::EventRecordFromMessage(message);
        // A failed ASSERT leaves only this helper; the calling test goes on with its next
        // statement.
        ASSERT_TRUE(record) << message;
        // For pid 1234, event install_start and data begin, the head is {"1234":"install_start,
        // and the tail is ,begin"}, so a record such as {"1234":"install_start,1700000000,begin"}
        // leaves just the time between them.
        const std::string head = "{\"" + pid + "\":\"" + event + ",";
        const std::string tail = "," + data + "\"}";
        ASSERT_EQ(record->rfind(head, 0), 0u) << *record;
        // At least one character must remain between head and tail. With none, stoll would throw
        // on an empty string, and with fewer the length passed to substr would wrap around.
        ASSERT_GT(record->size(), head.size() + tail.size());
        ASSERT_EQ(record->substr(record->size() - tail.size()), tail) << *record;
        long long t = std::stoll(record->substr(head.size(), record->size() - head.size() - tail.size()));
        // Both bounds are whole seconds from the same clock, so equality has to pass: a package
        // often starts and reports within one second.
        EXPECT_GE(t, static_cast<long long>(started_));
        EXPECT_LE(t, static_cast<long long>(std::time(nullptr)));
    }

    orb::test::TempTree tree_;
    Window window_;
    std::string temp_;
    std::string dir_;
    std::string log_;
    std::time_t started_ = 0;
};

TEST_F(SamplePackageTest, TheBuiltPackageIsSignedWithTheBuildKey) {
    EXPECT_TRUE(orb::platform::VerifyFileSignature(ORB_SAMPLE_PACKAGE_SIGNED, {ORB_SAMPLE_PUBLIC_KEY}));
    EXPECT_EQ(orb::platform::FooterVersionText(ORB_SAMPLE_PACKAGE_SIGNED), ORB_SAMPLE_VERSION);
    // The same key must reject the unsigned build, which shows that the first check depends on the
    // signature and does not pass for any file.
    EXPECT_FALSE(orb::platform::VerifyFileSignature(ORB_TOOL_SAMPLE_PACKAGE, {ORB_SAMPLE_PUBLIC_KEY}));
}

TEST_F(SamplePackageTest, InstallsRegistersLogsAndReports) {
    orb::test::ToolResult r = Run(ProductLine());
    ASSERT_EQ(r.code, 0) << Log();

    // The program, byte for byte, runnable by everyone.
    const std::string exe = dir_ + kAppName;
    EXPECT_EQ(orb::platform::ReadFile(exe), orb::platform::ReadFile(ORB_TOOL_KESTRELVANE_SAMPLE));
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so one of those
    // set by mistake fails the check too: 0100755 gives 0755, while 0104755 would give 04755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    orb::test::ToolResult app = orb::test::RunTool({exe, "--flag"}, tree_.root());
    EXPECT_EQ(app.code, 0);
    EXPECT_NE(app.out.find("kestrelvane-sample started"), std::string::npos);
    EXPECT_NE(app.out.find("args=[--flag]"), std::string::npos);

    // The registry values the installer reads back.
    EXPECT_EQ(Registry::GetDword(RegRoot::LocalMachine, kDefaultKey, "PID"), 1234u);
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kDefaultKey, "Version"), ORB_SAMPLE_VERSION);
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kDefaultKey, "InstallPath"), dir_);
    // InstallName holds the full path of the program, not its bare file name.
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kDefaultKey, "InstallName"), exe);
    auto date = Registry::GetString(RegRoot::LocalMachine, kDefaultKey, "InstallDate");
    ASSERT_TRUE(date);
    // Only the shape is checked, eight digits, so a run that passes midnight does not fail.
    EXPECT_EQ(date->size(), 8u);
    EXPECT_EQ(date->find_first_not_of("0123456789"), std::string::npos);
    // These lookups take the brand and the product number but no key name, so they must find the
    // product through what the package registered.
    EXPECT_EQ(orb::GetInstalledPath("Kestrelvane", 1234), dir_);
    EXPECT_EQ(orb::GetInstalledName("Kestrelvane", 1234), exe);
    EXPECT_EQ(orb::GetInstalledVersion("Kestrelvane", 1234), ORB_SAMPLE_VERSION);

    // Its own log at the /LOG path.
    std::string log = Log();
    EXPECT_NE(log.find("lang=[ENG] verysilent=1 nopage=1 notrun=0 pid=1234"), std::string::npos) << log;
    EXPECT_NE(log.find("installed " + exe), std::string::npos) << log;
    EXPECT_NE(log.find("Setup finished"), std::string::npos) << log;

    // Two event records, both kept by the track report.
    auto records = window_.Records();
    // There is no wait here: both records are expected to be in by the time the package has ended.
    ASSERT_EQ(records.size(), 2u);
    ExpectEvent(records[0], "1234", "install_start", "begin");
    ExpectEvent(records[1], "1234", "install_finish", "0");

    // A second run (a retry) installs over the first and appends to the log.
    ASSERT_EQ(Run(ProductLine()).code, 0);
    EXPECT_GT(Log().size(), log.size());
    // A rewritten log could also be longer, so the old text must still be there, unchanged, as the
    // beginning of the new one.
    EXPECT_EQ(Log().substr(0, log.size()), log);
}

TEST_F(SamplePackageTest, StartedFromTheVerifiedDescriptorAfterItsPathIsGone) {
    // As the install runner starts a package: open, verify through the descriptor, run from it.
    const std::string copy = temp_ + "package.bin";
    ASSERT_TRUE(orb::platform::WriteFileReplace(copy, *orb::platform::ReadFile(ORB_SAMPLE_PACKAGE_SIGNED), 0755));
    // Opened for reading only, because Linux refuses to execute a file that is open for writing.
    // O_CLOEXEC keeps the descriptor from staying open in the started program.
    int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(orb::platform::VerifyDescriptorSignature(fd, {ORB_SAMPLE_PUBLIC_KEY}));
    // Removing the name leaves the file itself alive while the descriptor is open, so what runs
    // below is the very file that was verified.
    ASSERT_TRUE(orb::platform::RemoveFile(copy));

    orb::platform::SpawnOptions spawn;
    // Argument zero still names the removed path; exec_fd decides which file runs.
    spawn.argv = {copy};
    for (auto& a : orb::platform::SplitCommandLine(ProductLine())) spawn.argv.push_back(a);
    spawn.exec_fd = fd;
    orb::platform::ExitResult r = orb::platform::RunAndWait(spawn, std::nullopt);
    ::close(fd);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0) << Log();
    // The version comes from the footer of the file that runs, not from its (removed) path.
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kDefaultKey, "Version"), ORB_SAMPLE_VERSION);
    EXPECT_EQ(window_.Records().size(), 2u);

    // The unsigned build has no footer and so no version.
    ASSERT_EQ(Run(ProductLine(), ORB_TOOL_SAMPLE_PACKAGE).code, 0);
    // The same key held the signed version a moment ago, so this also shows that a later install
    // replaces the value.
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kDefaultKey, "Version"), "0.0.0.0");
}

TEST_F(SamplePackageTest, CommandLineShapes) {
    // "{opt}" stands for the program files folder of the fresh machine each line runs on.
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> env;  // NAME=value
        std::string key;               // registry key written
        std::string folder;            // folder installed into
    } cases[] = {
        {"dependent line without a folder", "/VERYSILENT /NOPAGE /LANG=DEU /LOG=\"" + log_ + "\" /PID=77",
         {}, kDefaultKey, "{opt}Kestrelvane/Kestrelvane Sample/"},
        {"empty quoted folders", "/VERYSILENT /installpath: \"\" /DIR=\"\" /PID=77", {}, kDefaultKey,
         "{opt}Kestrelvane/Kestrelvane Sample/"},
        {"installpath alone, no trailing slash", "/installpath: \"{opt}K/Only\" /PID=77", {}, kDefaultKey,
         "{opt}K/Only/"},
        {"letter case of switches", "/verysilent /dir=\"{opt}K/Lower/\" /pid=77", {}, kDefaultKey, "{opt}K/Lower/"},
        {"brand and product switches", "/PID=77 /BRAND=Acme \"/PRODUCT=Acme Tool\"", {},
         "Software\\Acme\\Acme Tool", "{opt}Acme/Acme Tool/"},
        {"brand from the environment", "/PID=77", {"ORB_SAMPLE_BRAND=Envbrand"},
         "Software\\Envbrand\\Kestrelvane Sample", "{opt}Envbrand/Kestrelvane Sample/"},
        {"switch wins over the environment", "/PID=77 /BRAND=Switch", {"ORB_SAMPLE_BRAND=Envbrand"},
         "Software\\Switch\\Kestrelvane Sample", "{opt}Switch/Kestrelvane Sample/"},
        {"unknown and unusable switches", "/PID=77 /ORBWIN=XYZ /SP- /SUPPRESSMSGBOXES /TOKEN_PRODUCTINSTALL_ARG=a b",
         {}, kDefaultKey, "{opt}Kestrelvane/Kestrelvane Sample/"},
    };
    // Replaces every "{opt}", five characters each. The search restarts at the beginning after
    // each replacement, so the folder put in must not contain "{opt}" itself, or the loop would
    // not end.
    auto expand = [](std::string text, const std::string& opt) {
        for (std::size_t at; (at = text.find("{opt}")) != std::string::npos;) text.replace(at, 5, opt);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orb::test::TempTree tree;  // a fresh machine for each line
        // Asked for after the new tree is made, so that it names a folder in that tree and not in
        // the fixture's own.
        const std::string opt = orb::platform::ProgramFilesFolder();
        const std::string folder = expand(c.folder, opt);
        orb::test::EnvScope env;
        // Cleared first, so that a brand set in the environment of whoever runs the tests cannot
        // decide a case.
        env.Set("ORB_SAMPLE_BRAND", std::nullopt);
        // Split at the first equals sign: "ORB_SAMPLE_BRAND=Envbrand" sets ORB_SAMPLE_BRAND to
        // "Envbrand", and a value could contain further equals signs.
        for (const auto& e : c.env) env.Set(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1));
        orb::test::ToolResult r = Run(expand(c.line, opt));
        EXPECT_EQ(r.code, 0) << Log();
        EXPECT_TRUE(orb::platform::PathExists(folder + kAppName)) << folder;
        EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, c.key, "InstallPath"), folder);
        EXPECT_EQ(Registry::GetDword(RegRoot::LocalMachine, c.key, "PID"), 77u);
    }
}

TEST_F(SamplePackageTest, RefusesFoldersAndNamesItCannotUse) {
    struct Case {
        const char* name;
        std::string line;
    } cases[] = {
        {"relative folder", "/DIR=\"relative/folder/\" /PID=5 /ORBWIN=" + window_.Hex()},
        {"brand that would add a key level", "/BRAND=Acme\\Nested /PID=5 /ORBWIN=" + window_.Hex()},
        {"empty product", "\"/PRODUCT=\" /PID=5 /ORBWIN=" + window_.Hex()},
    };
    // All cases report to the one window, so the expected total rises by two with each: 2, 4, 6.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orb::test::ToolResult r = Run(c.line);
        EXPECT_EQ(r.code, 1);
        // The whole Software level must be empty, because a refused brand or product could
        // otherwise have left a key under some other name.
        EXPECT_TRUE(Registry::ListSubkeys(RegRoot::LocalMachine, "Software").empty());
        auto records = window_.Records();
        ASSERT_EQ(records.size(), seen + 2);
        ExpectEvent(records.back(), "5", "install_fail", "1");
        seen = records.size();
    }
    // The place the folder would have if the relative path were taken from the root of the tree.
    EXPECT_FALSE(orb::platform::PathExists(tree_.Path("relative")));
}

TEST_F(SamplePackageTest, FailsOnRequestWithoutInstalling) {
    // A null env_fail leaves the variable unset. code is the status as the parent sees it, the low
    // eight bits: -1 arrives as 255.
    struct Case {
        const char* name;
        std::string extra;
        const char* env_fail;
        int code;
    } cases[] = {
        {"code 3", " /SIMFAIL=3", nullptr, 3},
        // An exit status holds eight bits: 3010 arrives as 194; 256 would read as success, so 1.
        {"code 3010", " /SIMFAIL=3010", nullptr, 3010 & 0xff},
        {"code 256", " /SIMFAIL=256", nullptr, 1},
        {"code -1", " /SIMFAIL=-1", nullptr, 255},
        {"from the environment", "", "5", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orb::test::EnvScope env;
        env.Set("ORB_SAMPLE_FAIL", c.env_fail ? std::optional<std::string>(c.env_fail) : std::nullopt);
        std::size_t before = window_.Records().size();
        orb::test::ToolResult r = Run(ProductLine() + c.extra);
        EXPECT_EQ(r.code, c.code);
        // The cases share one tree, so each must leave neither folder nor key behind for the next
        // one's checks to mean anything. The run that succeeds therefore comes after the loop.
        EXPECT_FALSE(orb::platform::PathExists(dir_));
        EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, kDefaultKey));
        auto records = window_.Records();
        ASSERT_EQ(records.size(), before + 2);
        // The event carries the status that arrives, not the number asked for: /SIMFAIL=3010
        // reports "194".
        ExpectEvent(records.back(), "1234", "install_fail", std::to_string(c.code));
        EXPECT_NE(Log().find("Setup failed: asked to fail"), std::string::npos);
    }
    // A switch of 0 overrides a failure asked for by the environment.
    orb::test::EnvScope env;
    env.Set("ORB_SAMPLE_FAIL", "5");
    EXPECT_EQ(Run(ProductLine() + " /SIMFAIL=0").code, 0);
    EXPECT_TRUE(Registry::KeyExists(RegRoot::LocalMachine, kDefaultKey));
}

TEST_F(SamplePackageTest, WaitsBeforeInstallingWhenAskedTo) {
    std::vector<std::string> argv{ORB_SAMPLE_PACKAGE_SIGNED};
    // 600000 ms is ten minutes, far longer than the 60 seconds WaitFor allows, so the package
    // cannot reach the install while the checks below run.
    for (auto& a : orb::platform::SplitCommandLine(ProductLine() + " /SIMDELAY=600000")) argv.push_back(a);
    orb::platform::SpawnOptions spawn;
    spawn.argv = argv;
    // Spawned instead of started with Run, which would return only after the package had ended.
    int pid = orb::platform::Spawn(spawn);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(window_.WaitFor(1));
    // It has announced the start and is now waiting: nothing is installed yet.
    ExpectEvent(window_.Records()[0], "1234", "install_start", "begin");
    EXPECT_FALSE(orb::platform::PathExists(dir_ + kAppName));
    EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, kDefaultKey));
    EXPECT_NE(Log().find("waiting 600000 ms"), std::string::npos);
    ::kill(pid, SIGKILL);
    // Collects the killed process. The -1 stands for an end without an exit status of its own; a
    // package that had finished normally would give its real code.
    orb::platform::ExitResult end = orb::platform::WaitFor(pid, std::nullopt);
    EXPECT_EQ(end.exit_code, -1) << "still waiting when it was ended";
    // Still the start record alone: neither a finish nor a failure was reported.
    EXPECT_EQ(window_.Records().size(), 1u);
}

TEST_F(SamplePackageTest, ReadsTheHostInformationAndNeverFollowsALogLink) {
    const std::string info = temp_ + "orb_fork_tev_20240102030405.txt";
    // The log must repeat this text character for character, so the spelling of its keys has to
    // come through as it stands.
    const std::string content = "{\"product_id\":\"10819\",\"prodcutver\":\"1.2.3.4\"}";
    ASSERT_TRUE(orb::platform::WriteFileReplace(info, content));
    ASSERT_EQ(Run(ProductLine() + " /NOTRUN /HOSTINFOPATH=\"" + info + "\"").code, 0);
    EXPECT_NE(Log().find("notrun=1"), std::string::npos);
    EXPECT_NE(Log().find("host info: " + content), std::string::npos) << Log();

    // A missing information file is noted in the log and does not fail the install.
    ASSERT_EQ(Run(ProductLine() + " /HOSTINFOPATH=\"" + temp_ + "missing.txt\"").code, 0);
    EXPECT_NE(Log().find("host info missing: " + temp_ + "missing.txt"), std::string::npos);

    // A log path that is a link planted in the folder: the package writes no log through it.
    const std::string target = tree_.Path("target.txt");
    const std::string link = temp_ + "ORB-Linked.log";
    // The target does not exist yet, so the link dangles. Opening it in the ordinary way to create
    // a log would create the target, and its absence afterwards shows that the link was not
    // followed.
    fs::create_symlink(target, link);
    std::string line = ProductLine();
    // Swaps only the path inside the quotes of /LOG=, leaving the rest of the line as in the other
    // tests.
    line.replace(line.find(log_), log_.size(), link);
    EXPECT_EQ(Run(line).code, 0);
    EXPECT_FALSE(orb::platform::PathExists(target));
}

}  // namespace
