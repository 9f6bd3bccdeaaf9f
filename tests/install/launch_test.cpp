// Starting the installed product and opening the vendor's pages. The browser, the URL opener and
// the product are recording scripts: each notes who ran it (uid), where (working folder) and
// with what arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "config/client_sign.h"
#include "install/launch.h"
#include "install/orb_mgr.h"
#include "install/pages.h"
#include "platform/files.h"
#include "telemetry/track_report.h"
#include "tests/install/fake_engine.h"
#include "tests/support/env_scope.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

// One line of the record file. The ordering lets starts be kept in a multiset, because the
// programs run on their own and may write their lines in any order, and the same start may occur
// twice.
struct Started {
    std::string program, uid, dir, args;
    bool operator<(const Started& o) const {
        return std::tie(program, uid, dir, args) < std::tie(o.program, o.uid, o.dir, o.args);
    }
    bool operator==(const Started& o) const = default;
};

// Every recorder ends its line with a newline, and that closing newline yields no extra entry. The
// number of entries is therefore the number of starts.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A task without a package or a download state; the tests fill in the fields they need.
DownloadTask Task(std::int32_t id, TaskKind kind, const std::string& version = "") {
    DownloadTask t;
    t.TaskId = id;
    t.Kind = kind;
    t.PackageVersion = version;
    return t;
}

// Normally the product task decides, in fork mode the dependent one. The first task of that kind
// is final: if its version is empty the answer is the service's 9.9.0, even when a second
// dependent has 3.0.0.0.
TEST(ProductVersion, FirstProductTaskElseTheService) {
    struct Case {
        const char* what;
        std::vector<DownloadTask> tasks;
        bool fork;
        std::string expected;
    } cases[] = {
        {"product version", {Task(9876, KindDotNet, "4.8.0.0"), Task(1234, KindProduct, "2.4.1.7")}, false, "2.4.1.7"},
        {"product without version record", {Task(1234, KindProduct, "")}, false, "9.9.0"},
        {"no product task", {Task(501, KindDependent, "1.1.1.1")}, false, "9.9.0"},
        {"fork instance: the dependent", {Task(501, KindDependent, "1.1.1.1")}, true, "1.1.1.1"},
        {"fork instance: first of them", {Task(501, KindDependent, ""), Task(502, KindDependent, "3.0.0.0")}, true, "9.9.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrbMgr mgr(std::make_unique<test::FakeEngine>());
        mgr.Startup().ForkMode = c.fork;
        mgr.Product().Runtime.version = "9.9.0";
        // The order of appending is what makes a task the first of its kind.
        for (const DownloadTask& t : c.tasks) mgr.AppendTask(t);
        EXPECT_EQ(mgr.GetProductVersion(), c.expected);
    }
}

TEST(PageUrls, ValidityQueryAndJumpList) {
    struct Valid {
        std::string url;
        bool valid;
    } valid[] = {{"http://", false},       {"https://", false},      {"http://a", true},  {"  https://x.test/  ", true},
                 {"HTTP://x.test", false}, {"ftp://x.test", false},  {"", false},         {"https:/x", false}};
    for (const Valid& v : valid) EXPECT_EQ(IsValidPageUrl(v.url), v.valid) << "[" << v.url << "]";

    // The separator depends on the address: a question mark if it has no query yet, an ampersand
    // if it has one.
    EXPECT_EQ(AppendQuery("http://a.test/p", "q=1"), "http://a.test/p?q=1");
    EXPECT_EQ(AppendQuery("http://a.test/p?x=2", "q=1"), "http://a.test/p?x=2&q=1");
    EXPECT_EQ(FollowUpQuery("{S}", "1234", 1700000000, "2.4.1.7"),
              "client_sign={S}&m_nProductID=1234&installtime=1700000000&product_version=2.4.1.7");
    // The list is split at semicolons, the parts are trimmed and blank parts are dropped. The
    // first argument is empty here, so the second list is used.
    EXPECT_EQ(JumpPages("", " http://a.test ; ;https://b.test?x=1;"),
              (std::vector<std::string>{"http://a.test", "https://b.test?x=1"}));
    // A list from the server replaces the embedded one; the two are not joined.
    EXPECT_EQ(JumpPages("http://server.test", "http://embedded.test"), std::vector<std::string>{"http://server.test"});
}

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        TrackReport::Instance().ResetForTest();
        // Reachable by an unprivileged user too: the programs may run as the desktop user.
        ASSERT_EQ(chmod(tree_.root().c_str(), 0755), 0);
        ASSERT_TRUE(platform::MakeFolders(tree_.Path("bin"), 0755));
        ASSERT_TRUE(platform::MakeFolders(tree_.Path("rec"), 0777));
        // A mode given when a folder is created is normally cut by the umask, so it is set again
        // here. Scripts running as another user have to be able to create the record file in this
        // folder.
        ASSERT_EQ(chmod(tree_.Path("rec").c_str(), 0777), 0);
        record_ = tree_.Path("rec/started");
        // Only the recorders can be found, so a real browser on the machine can neither be picked
        // nor opened by a test.
        env_.Set("PATH", tree_.Path("bin"));
        // These variables tell which user called sudo or pkexec. They are cleared so that a test
        // run under sudo behaves like any other; StartedAsTheDesktopUser sets its own.
        env_.Set("SUDO_UID", std::nullopt).Set("SUDO_GID", std::nullopt).Set("PKEXEC_UID", std::nullopt);
        Recorder("xdg-open");
        // OpenedInOrder reads the opened addresses from this log.
        OpenLog("launch-test.log");

        mgr_ = std::make_unique<OrbMgr>(std::make_unique<test::FakeEngine>());
        ProductConfig& p = mgr_->Product();
        p.ProductID = "1234";
        p.ProductBrand = "Kestrelvane";
        // Matched as text against the task ids: "1234" selects the task with TaskId 1234.
        p.StartupProduct = "1234";
        p.Runtime.version = "2.5.0";
        p.EffectiveInstallUrl = "http://thanks.test/done.html";
    }
    void TearDown() override { CloseLog(); }

    // A program that notes its start; placed in bin/ (on PATH) unless a path is given.
    std::string Recorder(const std::string& name, std::string path = "") {
        if (path.empty()) path = tree_.Path("bin/" + name);
        // Write takes a path relative to the tree, so the root and the slash are cut off; a path
        // outside the tree can't be used. The script writes name|uid|folder|arguments. It calls id
        // by its full path because PATH holds only bin/, and "$*" joins the arguments with spaces,
        // so their boundaries are lost in the record.
        tree_.Write(path.substr(tree_.root().size() + 1),
                    "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' '" + name + "' \"$(/usr/bin/id -u)\" \"$PWD\" \"$*\" >> '" +
                        record_ + "'\n");
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }
    // Waits for `count` starts (each program writes its line on its own).
    std::multiset<Started> WaitStarted(std::size_t count) {
        std::vector<std::string> lines;
        // Waits up to 500 * 20 ms = 10 seconds, then carries on with what is there, so that the
        // caller's check on the count fails instead of the test hanging. Until the first program
        // writes, the file is missing and counts as empty.
        for (int i = 0; i < 500; ++i) {
            lines = Lines(platform::ReadFile(record_).value_or(""));
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Gives a surplus start time to show up. With a count of 0 the loop ends at once and this
        // pause is the whole wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may come
        lines = Lines(platform::ReadFile(record_).value_or(""));
        std::multiset<Started> out;
        for (const std::string& l : lines) {
            std::vector<std::string> parts;
            std::size_t start = 0;
            // Cuts at the first three bars only. The rest is the argument text, which may contain
            // bars of its own.
            for (int k = 0; k < 3; ++k) {
                const std::size_t bar = l.find('|', start);
                parts.push_back(l.substr(start, bar - start));
                start = bar + 1;
            }
            parts.push_back(l.substr(start));
            out.insert({parts[0], parts[1], parts[2], parts[3]});
        }
        return out;
    }
    // The URLs of the log's open lines, in the order they were opened.
    std::vector<std::string> OpenedInOrder() {
        std::vector<std::string> out;
        // Group 1 is the address and group 2 the result. The log is used for the order because the
        // record file shows when each script got to write, not when it was started.
        const std::regex open_line("browser open url=\\[([^\\]]*)\\], ret=\\[(-?[0-9]+)\\]");
        for (const std::string& l : Lines(platform::ReadFile(LogFilePath()).value_or(""))) {
            std::smatch m;
            if (std::regex_search(l, m, open_line)) out.push_back(m[1]);
        }
        return out;
    }
    // The effective uid, which is also what id -u prints in the scripts.
    std::string Uid() const { return std::to_string(geteuid()); }

    test::TempTree tree_;
    test::EnvScope env_;
    std::string record_;
    std::unique_ptr<OrbMgr> mgr_;
};

TEST_F(LaunchTest, FollowUpPagesWithTheQuery) {
    // Of these entries two are valid, one is blank and is dropped, and three are invalid. With the
    // thank-you page that makes three pages.
    mgr_->Product().Url_Jump = " http://jump1.test/a ; ;https://jump2.test/b?x=1;http://;https://;bad";
    DownloadTask product = Task(1234, KindProduct, "2.4.1.7");
    mgr_->AppendTask(product);
    // Taken before and after the call, so that the installtime in each address can be checked
    // against a range instead of an exact second.
    const std::int64_t before = std::time(nullptr);
    EXPECT_TRUE(mgr_->OpenFollowUpPages());
    const std::int64_t after = std::time(nullptr);

    const std::vector<std::string> opened = OpenedInOrder();
    ASSERT_EQ(opened.size(), 3u);
    const std::string sign = GetClientSign("Kestrelvane");
    // The braces of the sign have a meaning of their own in a regular expression, so they are
    // escaped to match as plain characters.
    const std::regex query("client_sign=" + std::regex_replace(sign, std::regex("[{}]"), "\\$&") +
                           "&m_nProductID=1234&installtime=([0-9]+)&product_version=2\\.4\\.1\\.7");
    // The second address brings its own query, so the added one follows an ampersand there and a
    // question mark elsewhere.
    const char* bases[] = {"http://jump1.test/a?", "https://jump2.test/b?x=1&", "http://thanks.test/done.html?"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(opened[i]);
        ASSERT_EQ(opened[i].rfind(bases[i], 0), 0u) << "jump pages in order, the thank-you page last";
        std::smatch m;
        const std::string rest = opened[i].substr(std::string(bases[i]).size());
        ASSERT_TRUE(std::regex_match(rest, m, query)) << rest;
        const std::int64_t t = std::stoll(m[1]);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    std::multiset<Started> expected;
    // The folder is set to "/" here and in the copy of the recorded starts, which takes it out of
    // the comparison.
    for (const std::string& url : opened) expected.insert({"xdg-open", Uid(), "/", url});
    std::multiset<Started> started = WaitStarted(3);
    // The working folder is the opener's business; compare the rest.
    std::multiset<Started> compared;
    for (Started s : started) compared.insert({s.program, s.uid, "/", s.args});
    EXPECT_EQ(compared, expected);

    const std::string log = platform::ReadFile(LogFilePath()).value_or("");
    // Invalid entries are skipped with a note in the log and don't keep the later pages from
    // opening.
    EXPECT_NE(log.find("jump url=[http://] is invalid."), std::string::npos);
    EXPECT_NE(log.find("jump url=[bad] is invalid."), std::string::npos);
    EXPECT_EQ(TrackReport::Instance().GetTrackField("installpageopencode"), "42");
    EXPECT_FALSE(TrackReport::Instance().GetTrackField("installpageopentime").empty());
}

// The result speaks for the thank-you page: it is false without a valid one, although the jump
// page was opened.
TEST_F(LaunchTest, ThanksPageMissingOrInvalid) {
    struct Case {
        std::string thanks;
    } cases[] = {{""}, {"http://"}, {"thanks.test/done"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thanks);
        // Removes the starts of the previous case, so that the count below covers this one alone.
        platform::RemoveFile(record_);
        // Both lists are set, and the single start must come from the server's.
        mgr_->Product().Runtime.Url_Jump = "http://server-jump.test";
        mgr_->Product().Url_Jump = "http://embedded-jump.test";
        mgr_->Product().EffectiveInstallUrl = c.thanks;
        EXPECT_FALSE(mgr_->OpenFollowUpPages());
        const std::multiset<Started> started = WaitStarted(1);
        ASSERT_EQ(started.size(), 1u) << "the jump page still opens";
        EXPECT_EQ(started.begin()->args.rfind("http://server-jump.test?client_sign=", 0), 0u) << started.begin()->args;
    }
    // The code belongs to the thank-you page. It stays empty because none of the three cases
    // opened one.
    EXPECT_EQ(TrackReport::Instance().GetTrackField("installpageopencode"), "");
}

// The choice follows a fixed preference, not the order of the list: with firefox named first,
// google-chrome is still used. If no known browser is found, xdg-open gets the address.
TEST_F(LaunchTest, PreferredBrowser) {
    struct Case {
        std::vector<std::string> installed;
        std::string used;  // "xdg-open": none found
    } cases[] = {
        {{"firefox", "google-chrome"}, "google-chrome"},
        {{"firefox", "google-chrome-stable"}, "google-chrome-stable"},
        {{"opera", "chromium"}, "chromium"},
        {{"firefox", "opera"}, "firefox"},
        {{"opera"}, "opera"},
        {{}, "xdg-open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used);
        // All five are removed first, since a preferred browser left over from an earlier case
        // would win again.
        for (const char* b : {"google-chrome", "google-chrome-stable", "chromium", "firefox", "opera"})
            platform::RemoveFile(tree_.Path(std::string("bin/") + b));
        for (const std::string& b : c.installed) Recorder(b);
        EXPECT_EQ(FindPreferredBrowser(), c.used == "xdg-open" ? "" : tree_.Path("bin/" + c.used));
        platform::RemoveFile(record_);
        EXPECT_TRUE(mgr_->OpenUrl("https://vendor.test/page?a=1", false));
        const std::multiset<Started> started = WaitStarted(1);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started.begin()->program, c.used);
        EXPECT_EQ(started.begin()->args, "https://vendor.test/page?a=1");
    }
}

// Such texts must be refused before any program is started. One that begins with dashes, for
// example, could be taken by a browser as an option instead of an address.
TEST_F(LaunchTest, OnlyWebAddressesAreOpened) {
    for (const char* text : {"/usr/bin/xterm", "file:///etc/shadow", "--new-window=evil", "javascript:alert(1)"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(mgr_->OpenUrl(text, false));
    }
    EXPECT_TRUE(WaitStarted(0).empty());
}

TEST_F(LaunchTest, PackageAndErrorPages) {
    DownloadTask product = Task(1234, KindProduct);
    // "retry" occurs in the path and in the query on purpose: both places must become cbs_down in
    // the address that is opened.
    product.Url = "http://dl.test/retry/setup?retry=2";
    mgr_->AppendTask(product);
    EXPECT_TRUE(mgr_->OpenPackagePage());
    EXPECT_EQ(TrackReport::Instance().GetTrackField("browserdown"), "1");

    mgr_->Product().InstallErrorUrl = "http://help.test/embedded";
    EXPECT_TRUE(mgr_->OpenInstallErrorPage());
    // From here both addresses are set, and the one from the server is preferred to the embedded
    // one.
    mgr_->Product().Runtime.install_error_url = "http://help.test/server";
    EXPECT_TRUE(mgr_->OpenInstallErrorPage());
    EXPECT_EQ(OpenedInOrder(), (std::vector<std::string>{"http://dl.test/cbs_down/setup?cbs_down=2",
                                                         "http://help.test/embedded", "http://help.test/server"}));

    OrbMgr empty(std::make_unique<test::FakeEngine>());
    empty.Product().StartupProduct = "1234";
    EXPECT_TRUE(empty.OpenPackagePage()) << "no startup task: nothing to do";
    // No error page address is set in this manager, so there is nothing to open and the answer is
    // false.
    EXPECT_FALSE(empty.OpenInstallErrorPage());
    // Still the three starts from above, which confirms that the manager without tasks opened
    // nothing.
    EXPECT_EQ(WaitStarted(3).size(), 3u);

    // A package URL without "retry" is opened as it is.
    OrbMgr plain(std::make_unique<test::FakeEngine>());
    plain.Product().StartupProduct = "1234";
    DownloadTask p = Task(1234, KindProduct);
    p.Url = "https://dl.test/setup.bin";
    plain.AppendTask(p);
    EXPECT_TRUE(plain.OpenPackagePage());
    EXPECT_EQ(OpenedInOrder().back(), "https://dl.test/setup.bin");
}

// The program lies in a folder outside PATH and must be started by its full path, in the install
// folder. A bare name fails even though an xdg-open exists on PATH.
TEST_F(LaunchTest, LaunchProduct) {
    const std::string dir = tree_.Path("opt/Kestrelvane/Sample/");
    ASSERT_TRUE(platform::MakeFolders(dir, 0755));
    Recorder("kestrelvane-sample", dir + "kestrelvane-sample");
    struct Case {
        const char* what;
        std::string exe_path;
        std::string start_arg;
        bool started;
        std::string args;
    } cases[] = {
        {"with start arguments", dir + "kestrelvane-sample", "-mode \"float window\"", true, "-mode float window"},
        {"without: the program alone", dir + "kestrelvane-sample", "", true, ""},
        {"missing program", dir + "absent", "", false, ""},
        {"bare name is not looked up on PATH", "xdg-open", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveFile(record_);
        OrbMgr mgr(std::make_unique<test::FakeEngine>());
        mgr.Product().StartupProduct = "1234";
        DownloadTask t = Task(1234, KindProduct);
        t.ExePath = c.exe_path;
        t.StartArg = c.start_arg;
        t.InstallDir = dir;
        // Appended before the product, so the right task has to be found by its id and not by its
        // position.
        mgr.AppendTask(Task(501, KindDependent));
        mgr.AppendTask(t);
        EXPECT_EQ(mgr.LaunchProduct(), c.started);
        // The field is written for a failed start too, with "2" in place of "42".
        EXPECT_EQ(TrackReport::Instance().GetTrackField("prodstartcode"), c.started ? "42" : "2");
        const std::multiset<Started> started = WaitStarted(c.started ? 1 : 0);
        if (!c.started) {
            EXPECT_TRUE(started.empty());
            continue;
        }
        ASSERT_EQ(started.size(), 1u);
        // The shell reports its folder without the closing slash, so that is cut from the expected
        // value.
        EXPECT_EQ(*started.begin(), (Started{"kestrelvane-sample", Uid(), dir.substr(0, dir.size() - 1), c.args}));
    }
    OrbMgr none(std::make_unique<test::FakeEngine>());
    // No task has the id 777. The product task that does exist must not be started in its place.
    none.Product().StartupProduct = "777";
    none.AppendTask(Task(1234, KindProduct));
    EXPECT_FALSE(none.LaunchProduct());
}

// As root, the product and the pages run as the desktop user, never as root.
TEST_F(LaunchTest, StartedAsTheDesktopUser) {
    // Changing to another user needs root, so without it the test is skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    // Stands for a call through sudo by that user; SetUp had cleared both variables.
    env_.Set("SUDO_UID", "65534").Set("SUDO_GID", "65534");
    const std::string dir = tree_.Path("opt/Sample/");
    ASSERT_TRUE(platform::MakeFolders(dir, 0755));
    Recorder("kestrelvane-sample", dir + "kestrelvane-sample");
    DownloadTask t = Task(1234, KindProduct);
    t.ExePath = dir + "kestrelvane-sample";
    t.InstallDir = dir;
    mgr_->AppendTask(t);
    EXPECT_TRUE(mgr_->LaunchProduct());
    EXPECT_TRUE(mgr_->OpenFollowUpPages());
    // Two starts: the product and the thank-you page from SetUp, as no jump page is set. Both can
    // write their line because SetUp opened the record folder to every user.
    const std::multiset<Started> started = WaitStarted(2);
    ASSERT_EQ(started.size(), 2u);
    for (const Started& s : started) EXPECT_EQ(s.uid, "65534") << s.program;
}

}  // namespace
}  // namespace orb
