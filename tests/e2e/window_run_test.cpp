// Whole runs of the real kvorb under a private Xvfb against the vendor simulator and the signed
// sample package, driven as a person drives it: xdotool moves the pointer and clicks, ImageMagick
// photographs each page. The machine stays untouched: ORB_SYSROOT, HOME and TMPDIR point into a
// temporary tree, and the browser the follow-up pages open is a recording script first on PATH.
#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "resources/compiled_resources.h"
#include "tests/support/env_scope.h"
#include "tests/support/proxy_server.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_ca.h"
#include "tests/support/user_child.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/xvfb.h"

namespace orb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LineChannel;
using test::UserChild;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The processes of the tree under root (root included), from /proc.
std::vector<int> ProcessTree(int root) {
    std::map<int, std::vector<int>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream stat(ReadAll(e.path().string() + "/stat"));
        std::string pid, comm_and_state;
        std::string all = stat.str();
        const std::size_t close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<int> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int c : children[out[i]]) out.push_back(c);
    return out;
}

// A line of /proc/<pid>/status ("Uid:" gives the real uid first); -1 when gone.
long ProcessUid(int pid) {
    std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
    return -1;
}

// Ends the processes of uid whose environment names this very value (a variable=value pair
// only this test's processes carry, such as its own runtime folder): the session's bus and the
// accessibility daemons it activated, which outlive the session's leader. Each by its pid.
void EndProcessesCarrying(long uid, const std::string& pair) {
    std::vector<int> ended;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (ProcessUid(pid) != uid) continue;
        std::string env = ReadAll("/proc/" + name + "/environ");
        std::replace(env.begin(), env.end(), '\0', '\n');
        if (("\n" + env + "\n").find("\n" + pair + "\n") == std::string::npos) continue;
        if (kill(pid, SIGTERM) == 0) ended.push_back(pid);
    }
    for (int pid : ended)
        for (int i = 0; i < 100 && ProcessUid(pid) == uid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string ProcessName(int pid) {
    std::string comm = ReadAll("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// The socket inodes a process holds.
std::vector<std::string> SocketInodes(int pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string link = fs::read_symlink(e.path(), ec).string();
        if (link.rfind("socket:[", 0) == 0) out.push_back(link.substr(8, link.size() - 9));
    }
    return out;
}

// The desktop user's own session, as a login makes it: dbus-run-session as that user with its bus
// socket in the user's runtime folder (not in /tmp, which needs nobody else's write right) and the
// session's services (the accessibility bus among them) started on demand. The command's line
// "bus <address>" comes on the child's channel.
std::vector<std::string> UserSessionCommand(const test::TempTree& tree, const std::string& runtime) {
    tree.Write("session.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" + runtime + "/bus</listen>"
               "<auth>EXTERNAL</auth><standard_session_servicedirs/>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    fs::permissions(tree.Path("session.conf"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    return {"dbus-run-session", "--config-file=" + tree.Path("session.conf"), "--", "/bin/sh", "-c",
            "echo \"bus $DBUS_SESSION_BUS_ADDRESS\" >&3; read line <&3"};
}

class WindowRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the installer needs root";
        ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
        xdotool_ = platform::FindOnPath("xdotool");
        import_ = platform::FindOnPath("import");
        if (xdotool_.empty() || import_.empty()) GTEST_SKIP() << "no xdotool or ImageMagick (scripts/setup installs them)";
        setenv("DISPLAY", display_.display().c_str(), 1);
        const char* shots = std::getenv("ORB_SCREENSHOT_DIR");
        shots_ = shots ? shots : tree_.Path("shots");
        fs::create_directories(shots_);
        // The browser: a script that notes every address it is asked to open.
        fs::create_directories(tree_.Path("bin"));
        tree_.Write("bin/xdg-open", "#!/bin/sh\necho \"$*\" >> '" + tree_.Path("browser.txt") + "'\n");
        fs::permissions(tree_.Path("bin/xdg-open"), fs::perms::owner_all);
        path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (tree_.Path("bin") + ":" + path_).c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!path_.empty()) setenv("PATH", path_.c_str(), 1);
        platform::Resources::Reset();
    }

    // The simulator with the sample package, a branded installer that talks to it and trusts the
    // sample's signing key. broken: the package is announced with a digest it never has and its
    // bytes are altered, so neither the digest nor (on the restarts without digest) the
    // signature ever passes.
    // A signed sample package of at least min_bytes (the program with zeros after it), signed
    // again with the sample's key.
    std::string BigSamplePackage(std::size_t min_bytes) {
        std::string unsigned_program = ORB_SAMPLE_PACKAGE_SIGNED;
        unsigned_program = unsigned_program.substr(0, unsigned_program.size() - std::string("-signed").size());
        std::string key = ORB_SAMPLE_PUBLIC_KEY;
        key = key.substr(0, key.size() - std::string(".pub.pem").size()) + ".pem";
        std::string bytes = ReadAll(unsigned_program);
        if (bytes.size() < min_bytes) bytes.resize(min_bytes, '\0');
        tree_.Write("big-setup", bytes);
        const test::ToolResult r =
            test::RunTool({ORB_TOOL_ORB_SIGN, "--key", key, "--version", ORB_SAMPLE_VERSION, tree_.Path("big-setup")}, tree_.Path(""));
        EXPECT_EQ(r.code, 0) << r.err;
        return tree_.Path("big-setup");
    }

    void StartSim(bool broken = false, int rate_limit = 0, std::string package = ORB_SAMPLE_PACKAGE_SIGNED,
                  const std::string& more_faults = "") {
        certs_ = test::MakeTestCertificates(tree_.Path("simcerts"), {"127.0.0.1"});
        const std::string md5 = broken ? "0123456789abcdef0123456789abcdef" : "${md5:/packages/kestrelvane-sample-setup}";
        if (broken) {
            std::string bytes = ReadAll(package);
            ASSERT_GT(bytes.size(), 4096u);
            bytes[bytes.size() / 2] ^= 0x5A;
            tree_.Write("tampered-setup", bytes);
            package = tree_.Path("tampered-setup");
        }
        ASSERT_TRUE(sim_.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0},)"
                               R"({"name":"sa","address":"127.0.0.1","port":0,"tls":{"cert":")" +
                               certs_.server_cert_path + R"(","key":")" + certs_.server_key_path + R"("}}],
          "packages": [{"path": "/packages/kestrelvane-sample-setup", "file": ")" + package + R"(",
                        "faults": {"rate_limit": )" + std::to_string(rate_limit) + more_faults + R"(}}],
          "runtimes": [{"product_id": "1234", "appid": "kvsample", "channel": "web",
            "runtime": {"name": "Kestrelvane Sample", "version": "2.4.0", "process_name": "kestrelvane-sample",
                        "download_url": "${base}/packages/kestrelvane-sample-setup", "download_url_x64": "${base}/packages/kestrelvane-sample-setup",
                        "md5": ")" + md5 + R"(", "md5_64": ")" + md5 + R"(",
                        "install_url": "${base}/web/thanks.html")" + runtime_extra_ + R"(}}],
          "api": {"track_ids": {"1234": "kvtrk-window"}}})"))
            << sim_.error();
        // The build's own settings and product description, pointed at the simulator: the
        // platform and web API at listener a, analytics at the https listener whose CA the
        // installer is given, and the sample's signing key trusted.
        InstallCompiledResources();
        const auto built_settings = platform::Resources::Find("XML", 200);
        ASSERT_TRUE(built_settings);
        std::string settings = std::regex_replace(std::string(*built_settings), std::regex("http://127\\.0\\.0\\.[12]:18480"),
                                                  sim_.Url(""));
        auto set = [&](const std::string& name, const std::string& value) {
            settings = std::regex_replace(settings, std::regex("<" + name + ">[^<]*</" + name + ">"),
                                          "<" + name + ">" + value + "</" + name + ">");
        };
        set("analytics_host_primary", "127.0.0.1");
        set("analytics_host_secondary", "");
        set("analytics_port", std::to_string(sim_.Listener("sa").port));
        set("extra_ca_file", certs_.ca_cert_path);
        set("trusted_public_keys", ORB_SAMPLE_PUBLIC_KEY);
        set("httpdns_primary", "127.0.0.1");
        set("httpdns_port", "9");
        const auto built_in = platform::Resources::Find("XML", 106);
        ASSERT_TRUE(built_in);
        std::string product = std::regex_replace(std::string(*built_in), std::regex("http://127\\.0\\.0\\.1:18480/?"),
                                                 sim_.Url("/"));
        if (no_agreement_links_)
            product = std::regex_replace(product, std::regex("<(UserAgreementUrl|PrivacyAgreementUrl)>[^<]*</"), "<$1></");
        // The machine's program files folder exists, as it does on a real machine.
        fs::create_directories(tree_.Path("sysroot/opt"));
        exe_ = tree_.Path("bin/kvorb");
        std::vector<std::pair<std::string, std::string>> bundle = {{"XML/200", settings}, {"XML/106", product}};
        if (!lang_texts_.empty()) bundle.push_back({"XML/131", lang_texts_});
        ASSERT_TRUE(platform::WriteBundledExecutable(ORB_TOOL_KVORB, *platform::BuildBundleZip(bundle), exe_));
    }

    // The simulator and the installer, up to the start page laid out. for_desktop_user: the
    // installer's program is one the desktop user may run (its window process runs it).
    void LaunchToStartPage(bool for_desktop_user = false, bool keep_stdio = false) {
        StartSim();
        if (for_desktop_user)
            fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        Launch(keep_stdio);
        ASSERT_TRUE(FindMainWindow()) << Log();
        ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
    }
    void Launch(bool keep_stdio = false) {
        platform::SpawnOptions o;
        o.null_stdio = !keep_stdio;
        o.argv = {exe_};
        o.working_dir = tree_.root();
        pid_ = platform::Spawn(o);
        ASSERT_GT(pid_, 0);
    }
    // The exit code, or -1000 when the installer did not end in time (it is then killed).
    int WaitExit(std::chrono::seconds limit) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(100ms);
        }
        return -1000;
    }

    // Does what ends the run, then waits for the installer to end (killing it after the limit);
    // the seconds from its "exit!" line to its end (0 when the line came with the end, -1 when it
    // never came) go to *gap.
    int WaitExitTimed(const std::function<void()>& end_run, std::chrono::seconds limit, double* gap) {
        using Clock = std::chrono::steady_clock;
        const std::size_t before = Count(Log(), "exit!\r\n");
        end_run();
        std::optional<Clock::time_point> seen;
        int status = 0;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *gap = seen ? std::chrono::duration<double>(Clock::now() - *seen).count()
                            : (Count(Log(), "exit!\r\n") > before ? 0.0 : -1.0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            if (!seen && Count(Log(), "exit!\r\n") > before) seen = Clock::now();
            std::this_thread::sleep_for(5ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        *gap = -1;
        return -1000;
    }
    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // The installer's log: the backups an orderly exit moved it to, oldest first, then the
    // current file.
    std::string Log() const {
        const std::string folder = tree_.Path("tmp/Kestrelvane/ORB/");
        std::vector<std::string> backups;
        if (fs::exists(folder))
            for (const auto& e : fs::directory_iterator(folder))
                if (e.path().filename().string().rfind("kvORB.log.", 0) == 0) backups.push_back(e.path().string());
        std::sort(backups.begin(), backups.end());
        std::string all;
        for (const auto& b : backups) all += ReadAll(b);
        return all + ReadAll(folder + "kvORB.log");
    }
    // from: where in the log to look (its size before the action).
    bool WaitLog(const std::string& text, std::chrono::seconds limit, std::size_t from = 0) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Log().find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    test::ToolResult Xdo(std::vector<std::string> args) {
        args.insert(args.begin(), xdotool_);
        return test::RunTool(args, tree_.Path(""));
    }
    // The installer's main window (600 pixels wide): its X id and its top-left corner.
    bool FindMainWindow() {
        for (int i = 0; i < 100; ++i) {
            // The installer's own window, or its window process's under a root broker.
            std::string all;
            for (int pid : ProcessTree(pid_)) all += Xdo({"search", "--onlyvisible", "--pid", std::to_string(pid)}).out + "\n";
            std::istringstream ids(all);
            std::string id;
            while (ids >> id) {
                const std::string g = Xdo({"getwindowgeometry", "--shell", id}).out;
                std::smatch m;
                if (std::regex_search(g, m, std::regex(R"(X=(-?\d+)\s+Y=(-?\d+)\s+WIDTH=(\d+))")) && std::stoi(m[3]) >= 600 &&
                    std::stoi(m[3]) < 700) {
                    window_ = id;
                    const int margin = (std::stoi(m[3]) - 600) / 2;
                    x_ = std::stoi(m[1]) + margin;
                    y_ = std::stoi(m[2]) + margin;
                    return true;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // A dialog of the installer by its window title ("privacybox", "messagebox"): its top-left
    // corner on the screen.
    std::optional<std::pair<int, int>> FindDialog(const std::string& title) {
        for (int i = 0; i < 100; ++i) {
            const std::string ids = Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"}).out;
            std::istringstream in(ids);
            std::string id;
            if (in >> id) {
                const std::string g = Xdo({"getwindowgeometry", "--shell", id}).out;
                std::smatch m;
                if (std::regex_search(g, m, std::regex(R"(X=(-?\d+)\s+Y=(-?\d+)\s+WIDTH=(\d+))")))
                    return std::make_pair(std::stoi(m[1]), std::stoi(m[2]));
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    void ClickScreen(int x, int y) {
        Xdo({"mousemove", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(150ms);
        Xdo({"click", "1"});
        std::this_thread::sleep_for(300ms);
    }
    // The process that owns the main window: the window process under a root broker, else the
    // installer itself.
    int WindowPid() {
        const std::string out = Xdo({"getwindowpid", window_}).out;
        return out.empty() ? pid_ : std::atoi(out.c_str());
    }
    // The privacy box's buttons: its height follows the logged line counts of its layout.
    int PrivacyBoxHeight() {
        std::smatch m;
        const std::string log = Log();
        if (!std::regex_search(log, m, std::regex(R"(TitleLineNum = (\d+), agreeLineNum = (\d+),otherLineNum = (\d+), TailLineNum = (\d+))")))
            return 0;
        const int tl = std::stoi(m[1]), cl = std::stoi(m[2]), al = std::stoi(m[3]), tt = std::stoi(m[4]);
        const int last = 36 + tl * 20 + 8 + cl * 20 + std::min(al - 1, 2) * 20;
        return last + tt * 20 + 128;  // no closing words in these texts
    }
    // Names of the analytics events the intake received, in order.
    std::vector<std::string> EventNames() {
        std::vector<std::string> out;
        for (const auto& hit : sim_.Journal("analytics"))
            for (int i = 0; hit.HasField("records." + std::to_string(i)); ++i)
                out.push_back(hit.Field("records." + std::to_string(i) + ".event"));
        return out;
    }
    // A click at a point of the window's client area, as the pointer makes it.
    void ClickAt(int x, int y) {
        Xdo({"mousemove", std::to_string(x_ + x), std::to_string(y_ + y)});
        std::this_thread::sleep_for(150ms);
        Xdo({"click", "1"});
        std::this_thread::sleep_for(300ms);
    }
    void Shot(const std::string& name, int height = 400, int width = 600) {
        std::this_thread::sleep_for(500ms);
        const std::string file = shots_ + "/run-" + name + ".png";
        const test::ToolResult r =
            test::RunTool({import_, "-window", "root", "-crop",
                           std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x_) + "+" + std::to_string(y_), "+repage", file},
                          tree_.Path(""));
        EXPECT_EQ(r.code, 0) << r.err;
    }
    // The agreement check box, where the window laid it out (the widths are in the log).
    void TickAgreement() {
        std::smatch m;
        const std::string log = Log();
        ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(firstLineWidth = (\d+)\r\n.*secondLineWidth = (\d+))")));
        const int first = std::stoi(m[1]), second = std::stoi(m[2]);
        ClickAt((600 - first) / 2 + 8, (second > 0 ? 321 : 331) + 8);
    }
    // The licence link of the agreement line: the last piece of the line (no tail in these texts).
    void ClickLicenceLink() {
        std::smatch m;
        const std::string log = Log();
        ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(firstLineWidth = (\d+)\r\n.*secondLineWidth = (\d+))")));
        const int first = std::stoi(m[1]), second = std::stoi(m[2]);
        if (second > 0) ClickAt((600 + second) / 2 - 8, 340 + 9);
        else ClickAt((600 + first) / 2 - 8, 330 + 9);
    }
    std::string Installed(const std::string& value) const {
        return platform::Registry::GetString(platform::RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Sample", value)
            .value_or("");
    }

    test::TempTree tree_;
    test::XvfbDisplay display_;
    std::string runtime_extra_;  // more members of the runtime description, each with its leading comma
    test::VendorSim sim_;
    test::TestCertificates certs_;
    std::string xdotool_, import_, shots_, path_, exe_, window_;
    std::string lang_texts_;  // the window's texts branded in (empty: the build's English)
    int pid_ = -1;
    int x_ = 0, y_ = 0;
    bool no_agreement_links_ = false;
};

TEST_F(WindowRunTest, TickInstallFinishRun) {
    StartSim();
    Launch();
    ASSERT_TRUE(FindMainWindow()) << Log();
    ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
    Shot("start");
    TickAgreement();
    ClickAt(300, 285);  // Install
    ASSERT_TRUE(WaitLog("OnClick install.", 10s)) << Log();
    ASSERT_TRUE(WaitLog("OrbWnd Download, create install thread.", 30s)) << Log();
    Shot("download");
    // This screen composites nothing, so there is no mask over the banner: the banner itself
    // drags the window and the window's own minimise button answers.
    const int x0 = x_, y0 = y_;
    Xdo({"mousemove", std::to_string(x_ + 300), std::to_string(y_ + 150)});
    Xdo({"mousedown", "1"});
    for (int step = 1; step <= 6; ++step) {
        Xdo({"mousemove", std::to_string(x_ + 300 + 10 * step), std::to_string(y_ + 150 + 5 * step)});
        std::this_thread::sleep_for(50ms);
    }
    Xdo({"mouseup", "1"});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(FindMainWindow());
    EXPECT_EQ(std::make_pair(x_, y_), std::make_pair(x0 + 60, y0 + 30)) << "the window moved with the pointer";
    ClickAt(548, 16);
    EXPECT_TRUE(WaitLog("OnClick minmal.", 10s)) << Log();
    ASSERT_TRUE(WaitLog("OrbWnd Install success.", 240s)) << Log();
    std::this_thread::sleep_for(1s);
    Shot("finish");
    double gap = -1;
    EXPECT_EQ(WaitExitTimed([&] { ClickAt(300, 285); }, 60s, &gap), 0) << Log();  // Run
    // The process ends right after its last line (far below this bound, far above a normal end).
    EXPECT_GE(gap, 0) << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
    EXPECT_LT(gap, 2.0) << "exit! to the end";
    std::printf("exit! to the process's end: %.3f s\n", gap);

    const std::string log = Log();
    EXPECT_NE(log.find("OnClick run."), std::string::npos);
    EXPECT_NE(log.find("OrbWnd CloseORB, page_visible=[0][0][1][0]."), std::string::npos) << log;
    // The simulator saw the runtime question, the package in ranges and the track report.
    EXPECT_FALSE(sim_.Journal("runtime_static").empty());
    const auto packages = sim_.Journal("package");
    EXPECT_FALSE(packages.empty());
    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NE(tracks[0].body.find("\"closetype\":\"0\""), std::string::npos) << tracks[0].body;
    // Analytics events in the order the run made them (the reporter flushes at its stop).
    const std::vector<std::string> events = EventNames();
    std::vector<std::string> wanted = {"downloader_startup", "downloader_pop", "downloader_click",
                                       "downloader_finish_pop", "downloader_click"};
    auto at = events.begin();
    for (const std::string& w : wanted) {
        at = std::find(at, events.end(), w);
        ASSERT_NE(at, events.end()) << "no " << w << " in order";
        ++at;
    }
    // The product is installed and recorded.
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
    EXPECT_TRUE(fs::exists(tree_.Path("sysroot/opt/Kestrelvane/Kestrelvane Sample"))) << log;
}

// A termination request ends the installer on each page: the message loop quits and every thread
// of ours ends.
TEST_F(WindowRunTest, SigtermEndsTheRunOnEveryPage) {
    const std::string big = BigSamplePackage(8u << 20);
    for (const char* page : {"start", "download", "finish"}) {
        SCOPED_TRACE(page);
        const bool finish = std::string(page) == "finish";
        StartSim(false, finish ? 0 : 100000, finish ? std::string(ORB_SAMPLE_PACKAGE_SIGNED) : big);
        Launch();
        ASSERT_TRUE(FindMainWindow()) << Log();
        ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
        if (std::string(page) == "download") {
            TickAgreement();
            ClickAt(300, 285);
            ASSERT_TRUE(WaitLog("OrbWnd Download, create install thread.", 30s)) << Log();
            ASSERT_FALSE(sim_.WaitJournal("package", 2, 10000).empty());
        } else if (finish) {
            TickAgreement();
            ClickAt(300, 285);
            ASSERT_TRUE(WaitLog("OrbWnd Install success.", 120s)) << Log();
        }
        double gap = -1;
        // 5 s is what the run may take from the request to its end; the wait allows more, so
        // that a slow end shows as a figure.
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitExitTimed([&] { ASSERT_EQ(kill(pid_, SIGTERM), 0); }, 30s, &gap), 0) << Log();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        std::printf("%s page: SIGTERM to the end %.3f s, exit! to the end %.3f s\n", page, took, gap);
        EXPECT_LT(took, 5.0);
        EXPECT_GE(gap, 0);
    }
}

TEST_F(WindowRunTest, WithoutTheTickThePrivacyBoxAsks) {
    StartSim();
    Launch();
    ASSERT_TRUE(FindMainWindow()) << Log();
    ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
    // Refusing stops on the start page.
    ClickAt(300, 285);
    auto box = FindDialog("privacybox");
    ASSERT_TRUE(box) << Log();
    const int height = PrivacyBoxHeight();
    ASSERT_GT(height, 0) << Log();
    x_ = box->first;
    y_ = box->second;
    Shot("privacy-box", height, 248);
    FindMainWindow();
    ClickScreen(box->first + 124, box->second + height - 48);  // Do not agree
    ASSERT_TRUE(WaitLog("OnClick install. user not agree privacy and eula", 10s)) << Log();
    EXPECT_EQ(Log().find("OrbWnd Download"), std::string::npos);
    // Agreeing goes on to the download; the finish page's close button ends the run.
    ClickAt(300, 285);
    box = FindDialog("privacybox");
    ASSERT_TRUE(box);
    ClickScreen(box->first + 124, box->second + height - 88);  // Agree and install
    ASSERT_TRUE(WaitLog("OrbWnd Install success.", 240s)) << Log();
    std::this_thread::sleep_for(1s);
    ClickAt(580, 16);
    EXPECT_EQ(WaitExit(60s), 0) << Log();
    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NE(tracks[0].body.find("\"closetype\":\"4\""), std::string::npos) << tracks[0].body;
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
}

TEST_F(WindowRunTest, TheLicenceAreaInsideTheWindowLeavesThePageClickable) {
    // Without agreement addresses the links open the licence area below the start page; the
    // start page's controls and the links stay the user's, and the download page drops the area.
    no_agreement_links_ = true;
    StartSim();
    Launch();
    ASSERT_TRUE(FindMainWindow()) << Log();
    ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
    ClickLicenceLink();
    ASSERT_TRUE(WaitLog("ShowExtendAera, flag=[2].", 10s)) << Log();
    Shot("licence-area", 536);
    // The same link again closes the area.
    ClickLicenceLink();
    ASSERT_TRUE(WaitLog("ShowExtendAera, flag=[0].", 10s)) << Log();
    // Opened again, the tick and the Install button still answer.
    const std::size_t reopened = Log().size();
    ClickLicenceLink();
    ASSERT_TRUE(WaitLog("ShowExtendAera, flag=[2].", 10s, reopened));
    TickAgreement();
    ClickAt(300, 285);
    ASSERT_TRUE(WaitLog("OnClick install.", 10s)) << Log();
    EXPECT_EQ(Log().find("user not agree privacy and eula"), std::string::npos) << "the tick reached the box";
    ASSERT_TRUE(WaitLog("OrbWnd Download, create install thread.", 30s)) << Log();
    Shot("licence-area-download");
    ASSERT_TRUE(WaitLog("OrbWnd Install success.", 240s)) << Log();
    std::this_thread::sleep_for(1s);
    ClickAt(580, 16);
    EXPECT_EQ(WaitExit(60s), 0) << Log();
}

// A root login (root with no desktop user): the window runs in the one root process, which
// starts no web engine and joins no session bus, not even root's own. The download page keeps
// its banner picture; the licence area names its page and opens the address in the browser.
TEST_F(WindowRunTest, ARootLoginShowsItsPagesAsPicturesWithoutAWebEngineOrABus) {
    runtime_extra_ = R"(, "banner_url": "${base}/web/banner.html")";
    no_agreement_links_ = true;
    UserChild bus;
    bus.as_desktop_user = false;
    ASSERT_TRUE(bus.Start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}));
    const std::string address = bus.channel->Expect("unix:");
    ASSERT_FALSE(address.empty()) << "dbus-daemon";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("GTK_A11Y", "atspi", 1);  // the toolkit would join the accessibility bus if it could
    unsetenv("NO_AT_BRIDGE");
    struct Restore {
        ~Restore() {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("GTK_A11Y");
        }
    } restore;
    // Every unique name on root's bus but the asking tool's own.
    auto others_on_the_bus = [&] {
        const test::ToolResult r = test::RunTool({platform::FindOnPath("dbus-send"), "--session", "--print-reply",
                                                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.ListNames"},
                                                 tree_.Path(""));
        EXPECT_EQ(r.code, 0) << r.err;
        return static_cast<int>(Count(r.out, "string \":")) - 1;
    };
    auto web_processes = [&] {
        std::string names;
        for (int pid : ProcessTree(pid_))
            if (ProcessName(pid).rfind("WebKit", 0) == 0) names += ProcessName(pid) + " ";
        return names;
    };

    ASSERT_NO_FATAL_FAILURE(LaunchToStartPage());
    ClickLicenceLink();
    ASSERT_TRUE(WaitLog("ShowExtendAera, flag=[2].", 10s)) << Log();
    Shot("root-login-licence", 536);
    EXPECT_EQ(web_processes(), "") << "the licence area started the web engine";
    ClickAt(60, 476);  // the page's address, below its name
    ASSERT_TRUE(WaitLog("OnClick license address.", 10s)) << Log();
    for (int i = 0; i < 100 && ReadAll(tree_.Path("browser.txt")).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_NE(ReadAll(tree_.Path("browser.txt")).find("/legal/license.html#license\n"), std::string::npos)
        << ReadAll(tree_.Path("browser.txt"));

    TickAgreement();
    ClickAt(300, 285);  // Install
    ASSERT_TRUE(WaitLog("OrbWnd Download, create install thread.", 30s)) << Log();
    ASSERT_TRUE(WaitLog("OrbWnd Download, web pages are shown as pictures: no banner page.", 30s)) << Log();
    Shot("root-login-download");
    EXPECT_EQ(web_processes(), "");
    EXPECT_EQ(others_on_the_bus(), 0) << "the installer joined root's session bus";
    ASSERT_TRUE(WaitLog("OrbWnd Install success.", 240s)) << Log();
    std::this_thread::sleep_for(1s);
    ClickAt(300, 285);  // Run
    EXPECT_EQ(WaitExit(60s), 0) << Log();
    EXPECT_EQ(others_on_the_bus(), 0);

    // No bus daemon and no accessibility daemon was started for this display.
    const std::string mine = "DISPLAY=" + display_.display();
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == bus.pid) continue;
        const std::string comm = ProcessName(std::stoi(name));
        if (comm.rfind("dbus", 0) != 0 && comm.rfind("at-spi", 0) != 0) continue;
        std::string env = ReadAll("/proc/" + name + "/environ");
        std::replace(env.begin(), env.end(), '\0', '\n');
        EXPECT_EQ((env + "\n").find(mine + "\n"), std::string::npos) << comm << " started for our display";
    }
    const std::string log = Log();
    EXPECT_EQ(log.find("DocumentComplete"), std::string::npos) << log;
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
}

TEST_F(WindowRunTest, ATerminationRequestEndsTheRunWhileABoxIsOpen) {
    struct Case {
        const char* box;
        int x, y;  // what opens it
    };
    // Install without the tick asks in the privacy box; the close button asks in a message box.
    StartSim();
    for (const Case& c : {Case{"privacybox", 300, 285}, Case{"messagebox", 580, 16}}) {
        SCOPED_TRACE(c.box);
        const std::size_t log_before = Log().size();
        Launch();
        ASSERT_TRUE(FindMainWindow()) << Log();
        ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
        ClickAt(c.x, c.y);
        ASSERT_TRUE(FindDialog(c.box)) << Log();
        ASSERT_EQ(kill(pid_, SIGTERM), 0);
        EXPECT_NE(WaitExit(5s), -1000) << "still running 5 s after SIGTERM\n" << Log();
        EXPECT_NE(Log().find("OrbWnd CloseORB", log_before), std::string::npos) << Log();
    }
}

// A host that stops sending: from the tenth second without data the progress line says the
// download waits for its host instead of counting a remaining time up.
TEST_F(WindowRunTest, ADownloadWithoutDataSaysItWaitsForTheHost) {
    StartSim(false, 0, BigSamplePackage(4 << 20), R"(, "stall_after": 65536, "stall_ms": 600000)");
    Launch();
    ASSERT_TRUE(FindMainWindow()) << Log();
    ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
    TickAgreement();
    ClickAt(300, 285);
    ASSERT_TRUE(WaitLog("OrbWnd Download, create install thread.", 30s)) << Log();
    ASSERT_TRUE(WaitLog("OrbWnd progress, waiting for the download host.", 60s)) << Log();
    Shot("waiting-for-host");
}

TEST_F(WindowRunTest, APackageThatNeverVerifiesEndsOnTheFailurePageAndTheReportIsSent) {
    StartSim(/*wrong_md5=*/true);
    Launch();
    ASSERT_TRUE(FindMainWindow()) << Log();
    ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
    TickAgreement();
    ClickAt(300, 285);
    ASSERT_TRUE(WaitLog(", last retry failed!", 300s)) << Log();
    std::this_thread::sleep_for(1s);
    FindMainWindow();
    Shot("failure");
    const std::string log = Log();
    // Eight restarts, shared by the failed download and the failed installs, then the end.
    for (int i = 1; i <= 8; ++i)
        EXPECT_TRUE(std::regex_search(log, std::regex("OrbWnd On(Finished|Install), retry=\\[" + std::to_string(i) + "\\]\\.")))
            << i;
    EXPECT_FALSE(std::regex_search(log, std::regex("OrbWnd On(Finished|Install), retry=\\[9\\]")));
    EXPECT_EQ(log.find("OrbWnd Install success."), std::string::npos);
    // The contact field enables the report button; the report goes out with the log.
    ClickAt(300, 215);
    Xdo({"type", "--delay", "30", "user@example.test"});
    std::this_thread::sleep_for(500ms);
    ClickAt(497, 365);
    ASSERT_TRUE(WaitLog("on send report", 10s)) << Log();
    auto box = FindDialog("messagebox");
    ASSERT_TRUE(box) << Log();
    ClickScreen(box->first + 125, box->second + 196);  // OK of "reported"
    EXPECT_EQ(WaitExit(60s), 0) << Log();
    const auto tickets = sim_.Journal("ticket");
    ASSERT_EQ(tickets.size(), 1u) << Log();
    EXPECT_NE(tickets[0].body.find("user@example.test"), std::string::npos) << tickets[0].body;
    EXPECT_NE(tickets[0].body.find("ORB Install Failed"), std::string::npos);
    EXPECT_FALSE(sim_.Journal("upload").empty()) << "the installer's log is attached";
    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NE(tracks[0].body.find("\"closetype\":\"10\""), std::string::npos) << tracks[0].body;
}

TEST_F(WindowRunTest, KilledMidDownloadResumesWithoutAsking) {
    // 16 MiB at 200 kB/s a connection: the download takes a while, and each range is long
    // enough to be written to the resume file before its end.
    const std::string package = BigSamplePackage(16u << 20);
    StartSim(false, 200000, package);
    Launch();
    ASSERT_TRUE(FindMainWindow()) << Log();
    ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
    TickAgreement();
    ClickAt(300, 285);
    ASSERT_TRUE(WaitLog("OrbWnd Download, create install thread.", 30s)) << Log();
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(package));
    // Cut the run off while the ranges are on their way.
    ASSERT_FALSE(sim_.WaitJournal("package", 2, 10000).empty());
    std::this_thread::sleep_for(5s);
    ASSERT_EQ(Log().find("OrbWnd Install success."), std::string::npos) << "the download ended before it could be cut";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    const std::size_t requests_before = sim_.Journal("package").size();
    const std::size_t log_before = Log().size();
    // The next start goes straight to the download page and goes on from the resume file.
    Launch();
    ASSERT_TRUE(FindMainWindow()) << Log();
    ASSERT_TRUE(WaitLog("OrbWnd Install success.", 240s)) << Log();
    const std::string second_run = Log().substr(log_before);
    EXPECT_EQ(second_run.find("OnClick install."), std::string::npos) << "no second click was needed";
    EXPECT_NE(second_run.find("OrbWnd Download, call orb mgr."), std::string::npos);
    std::this_thread::sleep_for(1s);
    ClickAt(580, 16);
    EXPECT_EQ(WaitExit(60s), 0) << Log();

    // The second run read what the first had saved from the resume file ("downloaed" per range);
    // what it asked the host for, beside that, is the package plus what was fetched twice.
    std::int64_t saved = 0;
    const std::regex range(R"(download: start_pos=\[\d+\], will_download=\[\d+\], downloaed=\[(\d+)\])");
    for (std::sregex_iterator it(second_run.begin(), second_run.end(), range), e; it != e; ++it) saved += std::stoll((*it)[1]);
    EXPECT_GT(saved, size / 10) << "the second run did not resume\n" << second_run;
    EXPECT_LT(saved, size);
    std::int64_t asked = 0;
    const auto requests = sim_.Journal("package");
    // (The probe of an attempt asks for "bytes=0-" only to learn the size and is cut off after
    // the headers: closed ranges are what fetch the data.)
    for (std::size_t i = requests_before; i < requests.size(); ++i)
        if (requests[i].method == "GET" && requests[i].HasField("range") && !requests[i].Field("length").empty())
            if (requests[i].Field("range").back() != '-') asked += std::stoll(requests[i].Field("length"));
    const std::int64_t twice = asked + saved - size;
    EXPECT_LT(twice, size / 50) << "asked " << asked << " after " << saved << " of " << size;
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_FALSE(tracks.empty());
    EXPECT_NE(tracks.back().body.find("\"resumedown\":\"1\""), std::string::npos) << tracks.back().body;
}


// ---------------------------------------------------------------------------------------------
// The tray: a session bus of the desktop user (65534, as SUDO_UID names it) with a stand-in
// desktop that owns the tray watcher; kvorb's window process serves its icon as that user.

constexpr unsigned kDesktopUser = 65534;


class TrayRunTest : public WindowRunTest {
  protected:
    void SetUp() override {
        WindowRunTest::SetUp();
        if (IsSkipped()) return;
        if (!getpwuid(kDesktopUser)) GTEST_SKIP() << "no user 65534";
        setenv("SUDO_UID", std::to_string(kDesktopUser).c_str(), 1);
        setenv("SUDO_GID", std::to_string(kDesktopUser).c_str(), 1);
        unsetenv("PKEXEC_UID");
        ASSERT_NO_FATAL_FAILURE(test::PrepareUserBus(tree_, kDesktopUser, TRAY_BUS_CONFIG, address_));
        ASSERT_TRUE(bus_.Start({"dbus-daemon", "--config-file=" + tree_.Path("bus.conf"), "--nofork", "--print-address=3"}));
        ASSERT_EQ(bus_.channel->Expect("unix:").rfind(address_, 0), 0u) << "dbus-daemon";
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ASSERT_TRUE(desktop_.Start({FAKE_TRAY_DESKTOP}, {"DBUS_SESSION_BUS_ADDRESS=" + address_}));
        ASSERT_EQ(desktop_.channel->Expect("ready"), "ready");
    }
    void TearDown() override {
        WindowRunTest::TearDown();
        unsetenv("SUDO_UID");
        unsetenv("SUDO_GID");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // The installer's program must be one the desktop user may run (it is the tray helper).
    void OpenToDesktopUser() {
        fs::permissions(tree_.Path("bin"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    // A run on its start page, its window hidden into the tray by the minimise button.
    void StartInTheTray() {
        StartSim();
        OpenToDesktopUser();
        Launch();
        ASSERT_TRUE(FindMainWindow()) << Log();
        ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
        ClickAt(548, 16);
        ASSERT_FALSE(desktop_.channel->Expect("registered ", 15s).empty()) << Log();
        ASSERT_TRUE(WaitShown(false));
    }
    bool MainWindowShown() {
        const std::string ids = Xdo({"search", "--onlyvisible", "--pid", std::to_string(WindowPid())}).out;
        std::istringstream in(ids);
        std::string id;
        while (in >> id)
            if (id == window_) return true;
        return false;
    }
    bool WaitShown(bool shown) {
        for (int i = 0; i < 100; ++i) {
            if (MainWindowShown() == shown) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string address_;
    UserChild bus_;
    UserChild desktop_;
};

TEST_F(TrayRunTest, MinimiseToTheTrayRestoreAndExitFromItsMenu) {
    StartSim();
    OpenToDesktopUser();
    Launch();
    ASSERT_TRUE(FindMainWindow()) << Log();
    ASSERT_TRUE(WaitLog("secondLineWidth", 10s));
    LineChannel& desktop = *desktop_.channel;

    // The window's minimise button puts the icon into the tray and hides the window.
    ClickAt(548, 16);
    ASSERT_EQ(desktop.Expect("registered ", 15s).rfind("registered org.kde.StatusNotifierItem-", 0), 0u) << Log();
    EXPECT_TRUE(WaitShown(false));
    EXPECT_FALSE(desktop.Expect("notify ").empty()) << "the balloon";
    // A click on the icon brings the window back and takes the icon away.
    desktop.Send("activate 5 5");
    EXPECT_EQ(desktop.Expect("called "), "called Activate");
    EXPECT_TRUE(WaitShown(true));
    EXPECT_FALSE(desktop.Expect("vanished ").empty());

    // Exit from the icon's menu on the start page asks first (nothing is installed yet).
    ClickAt(548, 16);
    ASSERT_FALSE(desktop.Expect("registered ", 15s).empty());
    desktop.Send("menu 520");
    EXPECT_EQ(desktop.Expect("called "), "called Event");
    ASSERT_TRUE(WaitLog("HandleCustomMessage exit.", 10s)) << Log();
    auto box = FindDialog("messagebox");
    ASSERT_TRUE(box) << Log();
    ClickScreen(box->first + 125, box->second + 196);  // OK
    EXPECT_EQ(WaitExit(60s), 0) << Log();
    EXPECT_NE(Log().find("HandleCustomMessage exit!"), std::string::npos);
    EXPECT_NE(Log().find("OrbWnd CloseORB, page_visible=[1][0][0][0]."), std::string::npos);
    // Nothing was agreed to: no track report goes out.
    EXPECT_TRUE(sim_.Journal("track").empty());
}

TEST_F(TrayRunTest, TheIconsContextMenuRequestShowsExitAtThePointer) {
    ASSERT_NO_FATAL_FAILURE(StartInTheTray());
    LineChannel& desktop = *desktop_.channel;
    // The desktop asks for the menu (a right click on the icon): it opens where the pointer is.
    Xdo({"mousemove", "200", "200"});
    desktop.Send("context 200 200");
    EXPECT_EQ(desktop.Expect("called "), "called ContextMenu");
    bool menu = false;
    for (int i = 0; i < 100 && !menu; ++i) {
        std::istringstream ids(Xdo({"search", "--onlyvisible", "--pid", std::to_string(pid_), ""}).out);
        std::string id;
        while (ids >> id) {
            const std::string g = Xdo({"getwindowgeometry", "--shell", id}).out;
            std::smatch m;
            if (std::regex_search(g, m, std::regex(R"(X=(-?\d+)\s+Y=(-?\d+))")) && std::abs(std::stoi(m[1]) - 200) < 40 &&
                std::abs(std::stoi(m[2]) - 200) < 40)
                menu = true;
        }
        if (!menu) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(menu) << "no menu at the pointer";
    x_ = 180;
    y_ = 180;
    Shot("tray-menu", 60, 160);
    ClickScreen(230, 212);  // its one item, Exit
    ASSERT_TRUE(WaitLog("HandleCustomMessage exit.", 10s)) << Log();
    auto box = FindDialog("messagebox");
    ASSERT_TRUE(box) << Log();
    ClickScreen(box->first + 125, box->second + 196);  // OK
    EXPECT_EQ(WaitExit(60s), 0) << Log();
}

TEST_F(TrayRunTest, ASecondStartBringsTheRunningWindowBack) {
    ASSERT_NO_FATAL_FAILURE(StartInTheTray());
    // The second start shows nothing of its own, ends with -1 and the first window is back, out
    // of the tray, with the second launch's startup id (the desktop's leave to take the focus).
    platform::SpawnOptions o;
    o.argv = {exe_};
    o.working_dir = tree_.root();
    o.extra_env = {"DESKTOP_STARTUP_ID=kvorb-second_TIME4242", "XDG_ACTIVATION_TOKEN="};
    const pid_t second = platform::Spawn(o);
    ASSERT_GT(second, 0);
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_NE(Log().find("Already exist PreInstance."), std::string::npos) << Log();
    EXPECT_TRUE(WaitShown(true)) << Log();
    EXPECT_FALSE(desktop_.channel->Expect("vanished ").empty()) << "the tray icon went";
    const test::ToolResult prop = test::RunTool({platform::FindOnPath("xprop"), "-id", window_}, tree_.Path(""));
    EXPECT_NE(prop.out.find("\"kvorb-second_TIME4242\""), std::string::npos) << prop.out << prop.err;
    FindMainWindow();
    Shot("second-start");
    ClickAt(580, 16);  // close: the start page asks first
    auto box = FindDialog("messagebox");
    ASSERT_TRUE(box) << Log();
    ClickScreen(box->first + 125, box->second + 196);  // OK
    EXPECT_EQ(WaitExit(60s), 0) << Log();
}

// Whole installs without a pointer: through the accessibility tree on a real AT-SPI bus (the
// desktop user's session bus, which starts the accessibility bus on demand; the window process
// joins it as that user), and with the keyboard alone. The window's texts come from the language
// branded in.
class AccessibleRunTest : public WindowRunTest {
  protected:
    void SetUp() override {
        WindowRunTest::SetUp();
        if (IsSkipped()) return;
        if (!getpwuid(kDesktopUser)) GTEST_SKIP() << "no user 65534";
        if (!fs::exists("/usr/libexec/at-spi-bus-launcher") || !fs::exists(kDriver) ||
            platform::FindOnPath("dbus-run-session").empty())
            GTEST_SKIP() << "no at-spi2-core, dbus-run-session or driver (scripts/setup installs them)";
        setenv("PKEXEC_UID", std::to_string(kDesktopUser).c_str(), 1);
        unsetenv("SUDO_UID");
        unsetenv("SUDO_GID");
        std::string unused;
        ASSERT_NO_FATAL_FAILURE(test::PrepareUserBus(tree_, kDesktopUser, TRAY_BUS_CONFIG, unused));
        runtime_ = tree_.Path("sysroot/run/user/" + std::to_string(kDesktopUser));
        ASSERT_TRUE(session_.Start(UserSessionCommand(tree_, runtime_), {"XDG_RUNTIME_DIR=" + runtime_}));
        const std::string line = session_.channel->Expect("bus ", 20s);
        ASSERT_FALSE(line.empty()) << "dbus-run-session";
        address_ = line.substr(4);
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("GTK_A11Y", "atspi", 1);
        unsetenv("NO_AT_BRIDGE");
        driver_ = tree_.Path("atspi_drive.py");
        fs::copy_file(kDriver, driver_);
        fs::permissions(driver_, fs::perms::owner_all | fs::perms::others_read);
    }
    void TearDown() override {
        WindowRunTest::TearDown();
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("GTK_A11Y");
        unsetenv("PKEXEC_UID");
        session_.Stop();  // the accessibility bus launcher ends with the session bus it was started on
        if (!runtime_.empty()) EndProcessesCarrying(kDesktopUser, "XDG_RUNTIME_DIR=" + runtime_);
    }
    // The driver run as the desktop user on that user's bus, on the window process.
    test::ToolResult Drive(const std::vector<std::string>& args, std::chrono::seconds limit = 300s) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" >&3 2>&3; echo \"exit $?\" >&3", "sh",
                                         "/usr/bin/python3", driver_, std::to_string(WindowPid())};
        argv.insert(argv.end(), args.begin(), args.end());
        UserChild driver;
        test::ToolResult r;
        if (!driver.Start(argv, {"DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_RUNTIME_DIR=" + runtime_})) return r;
        const std::string end = driver.channel->Expect("exit ", limit);
        r.out = driver.channel->seen();
        if (!end.empty()) r.code = std::atoi(end.c_str() + 5);
        return r;
    }
    // The texts of a language as a vendor brands them in.
    void UseLanguage(const std::string& code) {
        lang_texts_ = code == "ENG" ? "" : ReadAll(std::string(ORB_SOURCE_DIR) + "/resources/lang/" + code + ".xml");
        const std::string file = code == "ENG" ? std::string(ORB_SOURCE_DIR) + "/resources/lang.xml"
                                               : std::string(ORB_SOURCE_DIR) + "/resources/lang/" + code + ".xml";
        texts_.clear();
        const std::string all = ReadAll(file);
        const std::regex item(R"re(<item name="([^"]+)">([^<]*)</item>)re");
        for (auto it = std::sregex_iterator(all.begin(), all.end(), item); it != std::sregex_iterator(); ++it)
            texts_[(*it)[1]] = (*it)[2];
    }
    std::string T(const std::string& key) { return texts_[key]; }
    // The agreement box's name: its sentence, as the window reads it out.
    std::string AgreementName() {
        std::string sentence;
        for (const char* key : {"main_privacy_tip", "privacy_wnd_privacy", "privacy_wnd_and", "privacy_wnd_eula"}) {
            std::string text = T(key);
            while (!text.empty() && text.back() == ' ') text.pop_back();
            if (text.empty()) continue;
            sentence += (sentence.empty() ? "" : " ") + text;
        }
        return sentence;
    }

    static constexpr const char* kDriver = ORB_SOURCE_DIR "/tests/e2e/atspi_drive.py";
    UserChild session_;
    std::string runtime_, address_, driver_;
    std::map<std::string, std::string> texts_;
};

class AccessibleRunByLanguage : public AccessibleRunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AccessibleRunByLanguage, AWholeInstallThroughTheAccessibilityTreeAlone) {
    UseLanguage(GetParam());
    ASSERT_NO_FATAL_FAILURE(LaunchToStartPage(true));
    // What a screen reader finds on the start page: every node named in the window's language,
    // the links as links, no second object for the settings chevron, no empty web view.
    const test::ToolResult tree = Drive({"--tree"});
    ASSERT_EQ(tree.code, 0) << tree.out << tree.err;
    EXPECT_NE(tree.out.find("check box\t" + AgreementName() + "\tshowing"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("link\t" + T("privacy_wnd_privacy") + "\tshowing"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("link\t" + T("privacy_wnd_eula") + "\tshowing"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("push button\t" + T("Btn_Close") + "\tshowing"), std::string::npos) << tree.out;
    EXPECT_EQ(tree.out.find("push button\t" + T("Btn_Modify") + "\t"), tree.out.rfind("push button\t" + T("Btn_Modify") + "\t"))
        << "one object for the settings link and its chevron: " << tree.out;
    EXPECT_EQ(tree.out.find("document web\t\t"), std::string::npos) << "an empty web view is in the tree: " << tree.out;
    EXPECT_EQ(tree.out.find(T("Lbl_InstallFolder")), std::string::npos) << "the folder row is below the window: " << tree.out;
    for (const char* english : {"\tAgreement\t", "\tOptions\t", "\tBrowse\t", "\tMinimize\t"})
        EXPECT_EQ(tree.out.find(english), std::string::npos) << english << tree.out;
    const test::ToolResult drive = Drive({AgreementName(), T("Btn_Install"), T("Btn_Run"), "240"});
    EXPECT_EQ(drive.code, 0) << drive.out << drive.err << Log();
    EXPECT_NE(drive.out.find("agreement checked"), std::string::npos) << drive.out;
    EXPECT_NE(drive.out.find("pressed run"), std::string::npos) << drive.out;
    // The web views were in the tree only while they showed a page, named by its title.
    EXPECT_EQ(drive.out.find("web page: ''"), std::string::npos) << drive.out;
    EXPECT_EQ(WaitExit(60s), 0) << Log();
    EXPECT_NE(Log().find("OnClick run."), std::string::npos);
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
}

INSTANTIATE_TEST_SUITE_P(Languages, AccessibleRunByLanguage, ::testing::Values("ENG", "DEU"),
                         [](const auto& p) { return std::string(p.param); });

class KeyboardRun : public AccessibleRunTest, public ::testing::WithParamInterface<bool> {};

// ticked: Tab to the agreement, Space ticks it, Tab round to Install (the links, the settings
// link, hide and close lie between), Return installs. Not ticked: Return on Install opens the
// privacy box, whose Return agrees and installs.
TEST_P(KeyboardRun, AWholeInstallWithTheKeyboardAlone) {
    const bool tick = GetParam();
    UseLanguage("ENG");
    ASSERT_NO_FATAL_FAILURE(LaunchToStartPage(true));
    // The keys go to the installer's window, as they do once it has the desktop's focus.
    Xdo({"windowfocus", "--sync", window_});
    auto keys = [&](const std::vector<std::string>& names) {
        for (const std::string& k : names) {
            Xdo({"key", "--clearmodifiers", k});
            std::this_thread::sleep_for(100ms);
        }
    };
    if (tick) {
        keys({"Tab", "space"});
        keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab"});
        keys({"Return"});
    } else {
        keys({"Return"});
        ASSERT_TRUE(FindDialog("privacybox")) << Log();
        const test::ToolResult box = Drive({"--wait-focused", T("privacy_wnd_agree_install"), "30"});
        ASSERT_EQ(box.code, 0) << box.out << box.err << Log();
        keys({"Return"});
    }
    ASSERT_TRUE(WaitLog("OnClick install.", 10s)) << Log();
    ASSERT_TRUE(WaitLog("OrbWnd Download, create install thread.", 30s)) << Log();
    EXPECT_EQ(Log().find("user not agree privacy"), std::string::npos) << Log();
    // The finish page puts the focus on its button (what the screen shows, read from the tree):
    // Return starts the product.
    const test::ToolResult finish = Drive({"--wait-focused", T("Btn_Run"), "240"});
    ASSERT_EQ(finish.code, 0) << finish.out << finish.err << Log();
    keys({"Return"});
    EXPECT_EQ(WaitExit(60s), 0) << Log();
    EXPECT_NE(Log().find("OnClick run."), std::string::npos) << Log();
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
}

INSTANTIATE_TEST_SUITE_P(Agreement, KeyboardRun, ::testing::Values(true, false),
                         [](const auto& p) { return std::string(p.param ? "Ticked" : "InThePrivacyBox"); });

// Root as pkexec starts it for the desktop user 65534: the root process stays headless and the
// window, its toolkit and its web processes run as that user.
class PrivsepRunTest : public WindowRunTest {
  protected:
    void SetUp() override {
        WindowRunTest::SetUp();
        if (IsSkipped()) return;
        if (!getpwuid(kDesktopUser)) GTEST_SKIP() << "no user 65534";
        setenv("PKEXEC_UID", std::to_string(kDesktopUser).c_str(), 1);
        unsetenv("SUDO_UID");
        unsetenv("SUDO_GID");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        WindowRunTest::TearDown();
        unsetenv("PKEXEC_UID");
    }
    // The simulator, and the installer started as root for the desktop user (its program is one
    // that user may run), up to the start page laid out.
    void LaunchForDesktopUser(bool keep_stdio = false) { LaunchToStartPage(true, keep_stdio); }
    // Socket inodes of the connections to our Xvfb, both ends (ss names the display's socket).
    std::vector<std::string> DisplayConnections() {
        const std::string number = display_.display().substr(1);
        const test::ToolResult r = test::RunTool({platform::FindOnPath("ss"), "-xpn"}, tree_.Path(""));
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            if (line.find("X11-unix/X" + number + " ") == std::string::npos) continue;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            // Netid State Recv-Q Send-Q Local Port Peer Port ...
            if (w.size() >= 8) {
                for (const std::string& x : w)
                    if (x.find_first_not_of("0123456789") == std::string::npos && x.size() > 3) out.push_back(x);
            }
        }
        return out;
    }
};

TEST_F(PrivsepRunTest, WindowRunsAsTheDesktopUserAndTheInstallCompletes) {
    // A banner page, so that the download page runs the web engine.
    runtime_extra_ = R"(, "banner_url": "${base}/web/banner.html")";
    ASSERT_NO_FATAL_FAILURE(LaunchForDesktopUser());
    const int window_pid = WindowPid();
    EXPECT_NE(window_pid, pid_);
    EXPECT_EQ(ProcessUid(window_pid), static_cast<long>(kDesktopUser));
    EXPECT_EQ(ProcessUid(pid_), 0);
    Shot("privsep-start");

    TickAgreement();
    ClickAt(300, 285);  // Install
    // The banner's web view is made with the download page and loads its first page there.
    ASSERT_TRUE(WaitLog("DocumentComplete", 60s)) << Log();
    const std::vector<std::string> display = DisplayConnections();
    ASSERT_FALSE(display.empty()) << "ss saw no connection to the display";
    int web_processes = 0;
    for (int pid : ProcessTree(pid_)) {
        const std::string name = ProcessName(pid);
        if (name.rfind("WebKit", 0) == 0) {
            ++web_processes;
            EXPECT_NE(ProcessUid(pid), 0) << name << " " << pid;
        }
        if (ProcessUid(pid) != 0) continue;
        for (const std::string& inode : SocketInodes(pid))
            EXPECT_EQ(std::count(display.begin(), display.end(), inode), 0)
                << name << " (" << pid << ", root) holds a display connection";
    }
    EXPECT_GT(web_processes, 0);
    Shot("privsep-download");
    ASSERT_TRUE(WaitLog("OrbWnd Install success.", 240s)) << Log();
    std::this_thread::sleep_for(1s);
    ClickAt(300, 285);  // Run
    EXPECT_EQ(WaitExit(60s), 0) << Log();

    // No session bus and no accessibility daemon was started as root for this display.
    const std::string mine = "DISPLAY=" + display_.display();
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        const std::string comm = ProcessName(pid);
        if (comm.rfind("dbus", 0) != 0 && comm.rfind("at-spi", 0) != 0) continue;
        std::string env = ReadAll("/proc/" + name + "/environ");
        std::replace(env.begin(), env.end(), '\0', '\n');
        if ((env + "\n").find(mine + "\n") == std::string::npos) continue;
        EXPECT_NE(ProcessUid(pid), 0) << comm << " started as root for our display";
    }

    const std::string log = Log();
    EXPECT_NE(log.find("window process pid=["), std::string::npos) << log;
    EXPECT_NE(log.find("OrbWnd CloseORB, page_visible=[0][0][1][0]."), std::string::npos) << log;
    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NE(tracks[0].body.find("\"closetype\":\"0\""), std::string::npos) << tracks[0].body;
    EXPECT_NE(tracks[0].body.find("\"isjoinexp\":\"1\""), std::string::npos) << tracks[0].body;
    // The installer, run by root, reached the window process of the desktop user with its events.
    EXPECT_NE(tracks[0].body.find("install_start,"), std::string::npos) << tracks[0].body;
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
    EXPECT_TRUE(fs::exists(tree_.Path("sysroot/opt/Kestrelvane/Kestrelvane Sample"))) << log;
}

TEST_F(PrivsepRunTest, AWindowProcessThatDiesEndsTheRunAsAClosedWindow) {
    ASSERT_NO_FATAL_FAILURE(LaunchForDesktopUser());
    TickAgreement();
    ClickAt(300, 285);  // Install: the report may be sent from now on
    ASSERT_TRUE(WaitLog("OnClick install.", 10s)) << Log();
    const int window_pid = WindowPid();
    ASSERT_NE(window_pid, pid_);
    kill(window_pid, SIGKILL);
    EXPECT_NE(WaitExit(60s), -1000) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("window process gone without closing, the run ends."), std::string::npos) << log;
    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NE(tracks[0].body.find("\"closetype\":\"2\""), std::string::npos) << tracks[0].body;
}

// Whole runs whose window process faults once the install began, so that a report is due: the
// test build's window writes through a bad pointer on its main loop when it gets SIGUSR2.
class WindowCrashRunTest : public PrivsepRunTest {
  protected:
    void SetUp() override {
#ifndef ORB_TEST_CRASH_HOOKS
        GTEST_SKIP() << "the installer was built without ORB_TEST_CRASH_HOOKS";
#endif
        PrivsepRunTest::SetUp();
    }
    // The run up to its end; the log then. user_folder: the installer sits in a folder of the
    // desktop user's (as a downloaded one does), else in one of root's.
    // signal: SIGUSR2 for a crash the handler reports, SIGHUP for one it cannot.
    std::string CrashTheWindow(bool user_folder, int& window_pid, int signal = SIGUSR2) {
        rlimit none{0, 0}, saved{};
        getrlimit(RLIMIT_CORE, &saved);
        none.rlim_max = saved.rlim_max;
        setrlimit(RLIMIT_CORE, &none);  // no core file of the crashing window
        if (user_folder) {
            EXPECT_EQ(chown(tree_.Path("bin").c_str(), kDesktopUser, kDesktopUser), 0);
        }
        fs::permissions(tree_.root(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
        LaunchForDesktopUser();
        setrlimit(RLIMIT_CORE, &saved);
        if (HasFatalFailure()) return {};
        TickAgreement();
        ClickAt(300, 285);  // Install: the report is due from now on
        EXPECT_TRUE(WaitLog("OnClick install.", 10s)) << Log();
        window_pid = WindowPid();
        EXPECT_NE(window_pid, pid_);
        fs::remove(exe_ + ".dmp");
        kill(window_pid, signal);
        EXPECT_NE(WaitExit(60s), -1000) << Log();
        return Log();
    }
};

// Its own handler hands the facts and the dump to the broker, which files the crash as the crash
// of a run: the record and closetype 5 in the report, the downloader_crash event, the dump next
// to the executable (from the bytes, never from a file the window names, and written with the
// rights of the desktop user, whose downloaded installer sits in that user's folder).
TEST_F(WindowCrashRunTest, ACrashIsFiledAsACrashWithItsDump) {
    int window_pid = 0;
    const std::string log = CrashTheWindow(true, window_pid);
    ASSERT_FALSE(HasFatalFailure());
    const std::string dump_path = exe_ + ".dmp";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(window process crashed, signal=\[11\], address=\[(0x[0-9A-F]+)\], module=\[([^\]]*)\], the run ends\.)")))
        << log;
    const std::string address = m[1].str(), module = m[2].str();
    EXPECT_EQ(log.find("window process gone without closing"), std::string::npos) << log;

    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_EQ(tracks.size(), 1u) << log;
    const std::string& report = tracks[0].body;
    for (const std::string& field : std::vector<std::string>{"\"closetype\":\"5\"", "\"crash\":\"1\"", "\"crashcode\":\"11\"",
                                     "\"crashattr\":\"" + address + "\"", "\"crashfilename\":\"" + module + "\""})
        EXPECT_NE(report.find(field), std::string::npos) << field << " in " << report;
    EXPECT_EQ(module, exe_) << "the fault is in the installer's own code";
    EXPECT_NE(report.find("\"crashsection\":\".text\""), std::string::npos) << report;

    bool event = false;
    for (const std::string& name : EventNames()) event = event || name == "downloader_crash";
    for (int i = 0; i < 100 && !event; ++i) {
        std::this_thread::sleep_for(100ms);
        for (const std::string& name : EventNames()) event = event || name == "downloader_crash";
    }
    EXPECT_TRUE(event) << "no downloader_crash event arrived";

    // The dump: the window process's, owner-only.
    struct stat st {};
    ASSERT_EQ(lstat(dump_path.c_str(), &st), 0) << log;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kDesktopUser)) << "written with the rights of the user whose process it shows";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string dump = ReadAll(dump_path);
    ASSERT_GE(dump.size(), 32u);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    std::uint32_t count = 0, directory = 0;
    std::memcpy(&count, dump.data() + 8, 4);
    std::memcpy(&directory, dump.data() + 12, 4);
    std::uint32_t dumped_pid = 0;
    for (std::uint32_t i = 0; i < count && directory + i * 12 + 12 <= dump.size(); ++i) {
        std::uint32_t type = 0, rva = 0;
        std::memcpy(&type, dump.data() + directory + i * 12, 4);
        std::memcpy(&rva, dump.data() + directory + i * 12 + 8, 4);
        if (type == 15 && rva + 12 <= dump.size()) std::memcpy(&dumped_pid, dump.data() + rva + 8, 4);
    }
    EXPECT_EQ(dumped_pid, static_cast<std::uint32_t>(window_pid)) << "the window process's dump";
    // A debugger reads it as the dump of a SIGSEGV.
    const std::string lldb = platform::FindOnPath("lldb");
    if (!lldb.empty()) {
        const std::string shown =
            test::RunTool({lldb, "--batch", "-c", dump_path, "-o", "thread list", "-o", "bt"}, tree_.root()).out;
        EXPECT_NE(shown.find("stop reason = signal SIGSEGV"), std::string::npos) << shown;
        EXPECT_NE(shown.find("WriteThroughBadPointer"), std::string::npos) << shown;
    }
}

// The window's bytes never land where the desktop user could not write them: with the installer
// in a folder of root's, the crash is filed without a dump.
TEST_F(WindowCrashRunTest, NoDumpWhereTheDesktopUserCouldNotWriteIt) {
    int window_pid = 0;
    const std::string log = CrashTheWindow(false, window_pid);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(log.find("window process crashed, signal=[11]"), std::string::npos) << log;
    EXPECT_NE(log.find("the window process's dump was not written."), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(exe_ + ".dmp"));
    for (const auto& e : fs::directory_iterator(tree_.Path("bin")))
        EXPECT_EQ(e.path().filename().string().find(".dmp"), std::string::npos) << e.path() << ": no piece of a dump either";
    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_EQ(tracks.size(), 1u) << log;
    EXPECT_NE(tracks[0].body.find("\"closetype\":\"5\""), std::string::npos) << tracks[0].body;
}

// A window that faults without its handler reaching the broker (here its channel is cut first):
// the broker sees it end by the fault's signal and still files a crash, with nothing located.
TEST_F(WindowCrashRunTest, ACrashTheHandlerCouldNotReportIsFiledByTheSignal) {
    int window_pid = 0;
    const std::string log = CrashTheWindow(true, window_pid, SIGHUP);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(log.find("window process crashed, signal=[11], address=[0x00000000], module=[-], the run ends."),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(exe_ + ".dmp")) << "no dump came";
    const auto tracks = sim_.WaitJournal("track", 1);
    ASSERT_EQ(tracks.size(), 1u) << log;
    for (const char* field : {"\"closetype\":\"5\"", "\"crash\":\"1\"", "\"crashcode\":\"11\"", "\"crashfilename\":\"-\""})
        EXPECT_NE(tracks[0].body.find(field), std::string::npos) << field << " in " << tracks[0].body;
}

// The desktop user's own proxy setting (GNOME's, in that user's settings database) sends the
// root broker's downloads through the user's proxy: the window process resolves each origin as
// that user and the broker takes the answer. Root's environment names no proxy at all.
TEST_F(PrivsepRunTest, TheDesktopUsersProxySettingCarriesTheDownloads) {
    const std::string dconf = platform::FindOnPath("dconf");
    if (dconf.empty()) GTEST_SKIP() << "no dconf (scripts/setup installs dconf-cli)";
    test::ProxyServer proxy;
    if (!proxy.Start(test::ProxyServer::Kind::kHttp, tree_.Path("proxy"))) GTEST_SKIP() << proxy.error();
    // The user's settings: a manual HTTP proxy, no host left out (not even the loopback ones).
    const std::string keys = tree_.Path("dconf-keys");
    fs::create_directories(keys);
    tree_.Write("dconf-keys/proxy", "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n[system/proxy/http]\n"
                                    "host='127.0.0.1'\nport=" + std::to_string(proxy.port()) + "\n");
    const std::string config = tree_.Path("desktop-config");
    fs::create_directories(config + "/dconf");
    ASSERT_EQ(test::RunTool({dconf, "compile", config + "/dconf/user", keys}, tree_.root()).code, 0);
    for (const std::string& p : {config, config + "/dconf", config + "/dconf/user"})
        ASSERT_EQ(chown(p.c_str(), kDesktopUser, kDesktopUser), 0);
    fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(tree_.root(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    test::EnvScope env;
    env.Set("XDG_CURRENT_DESKTOP", "GNOME").Set("XDG_CONFIG_HOME", config);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.Set(name, std::nullopt);

    ASSERT_NO_FATAL_FAILURE(LaunchForDesktopUser());
    TickAgreement();
    ClickAt(300, 285);  // Install
    ASSERT_TRUE(WaitLog("OrbWnd Install success.", 240s)) << Log();
    const std::string log = Log();
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_NE(log.find("proxy, from the desktop's settings for [http://127.0.0.1:" + std::to_string(sim_.Listener("a").port) +
                       "/]: [" + proxy_url + "]."),
              std::string::npos)
        << log;
    // The package came through the user's proxy.
    const std::string forwarded = proxy.Log();
    EXPECT_NE(forwarded.find("/packages/kestrelvane-sample-setup"), std::string::npos) << forwarded;
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
    std::this_thread::sleep_for(1s);
    ClickAt(300, 285);  // Run
    EXPECT_EQ(WaitExit(60s), 0) << Log();
}

TEST_F(PrivsepRunTest, SigtermToTheBrokerEndsBoth) {
    ASSERT_NO_FATAL_FAILURE(LaunchForDesktopUser());
    const int window_pid = WindowPid();
    ASSERT_NE(window_pid, pid_);
    kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(60s), 0) << Log();
    EXPECT_NE(Log().find("signal [15], the window is asked to close."), std::string::npos) << Log();
    EXPECT_NE(Log().find("window process ended"), std::string::npos) << Log();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(window_pid) + "/status"));
}

TEST_F(PrivsepRunTest, ABrokerThatDiesClosesTheWindowWithTheFailedRunBox) {
    ASSERT_NO_FATAL_FAILURE(LaunchForDesktopUser());
    const int window_pid = WindowPid();
    ASSERT_NE(window_pid, pid_);
    kill(pid_, SIGKILL);
    EXPECT_EQ(WaitExit(30s), -SIGKILL);
    // The box names the failed install; its OK ends the window process.
    auto box = FindDialog("Install Error");
    ASSERT_TRUE(box) << Log();
    ClickScreen(box->first + 125, box->second + 196);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = !fs::exists("/proc/" + std::to_string(window_pid) + "/status") ||
               ReadAll("/proc/" + std::to_string(window_pid) + "/status").find("State:\tZ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the window process outlived its broker";
}

// A screen reader of the desktop user reads the window: a real accessibility bus on that user's
// session bus (dbus-run-session as 65534), the window process joins it through the carried bus
// address, and an AT-SPI client of that user lists the start page's controls.
// The start page runs no web engine, so the engine's bus proxy sandbox (which cannot make an
// accessibility bus folder under the temporary folder) is not met here.
TEST_F(PrivsepRunTest, TheWindowIsReadableThroughTheUsersAccessibilityBus) {
    if (platform::FindOnPath("dbus-run-session").empty() || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "no dbus-run-session or python3 (scripts/setup installs them)";
    std::string unused;
    ASSERT_NO_FATAL_FAILURE(test::PrepareUserBus(tree_, kDesktopUser, TRAY_BUS_CONFIG, unused));
    const std::string runtime = tree_.Path("sysroot/run/user/" + std::to_string(kDesktopUser));
    UserChild session;
    ASSERT_TRUE(session.Start(UserSessionCommand(tree_, runtime), {"XDG_RUNTIME_DIR=" + runtime}));
    const std::string line = session.channel->Expect("bus ", 20s);
    ASSERT_FALSE(line.empty()) << "dbus-run-session";
    const std::string address = line.substr(4);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    ASSERT_NO_FATAL_FAILURE(LaunchForDesktopUser(true));
    const int window_pid = WindowPid();
    ASSERT_NE(window_pid, pid_);

    const std::string script = tree_.Path("atspi_tree.py");
    fs::copy_file(ORB_ATSPI_TREE_SCRIPT, script);
    fs::permissions(script, fs::perms::owner_all | fs::perms::others_read);
    UserChild reader;
    ASSERT_TRUE(reader.Start({"/usr/bin/python3", script, std::to_string(window_pid)},
                             {"DBUS_SESSION_BUS_ADDRESS=" + address, "XDG_RUNTIME_DIR=" + runtime}));
    const std::string end = reader.channel->Expect("done", 60s);
    const std::string tree = reader.channel->seen();
    reader.Stop();
    unsetenv("XDG_RUNTIME_DIR");
    kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(60s), 0) << Log();
    session.Stop();
    EndProcessesCarrying(kDesktopUser, "XDG_RUNTIME_DIR=" + runtime);
    ASSERT_EQ(end, "done") << tree;
    std::cout << tree;
    EXPECT_NE(tree.find("node application|"), std::string::npos) << tree;
    EXPECT_NE(tree.find("node push button|"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Install"), std::string::npos) << tree;
}

}  // namespace
}  // namespace orb
