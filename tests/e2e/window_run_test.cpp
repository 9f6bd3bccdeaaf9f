// Whole runs of the real kvorb under a private Xvfb against the vendor simulator and the signed
// sample package, driven as a person drives it: xdotool moves the pointer and clicks, ImageMagick
// photographs each page. The machine stays untouched: ORB_SYSROOT, HOME and TMPDIR point into a
// temporary tree, and the browser the follow-up pages open is a recording script first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "resources/compiled_resources.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_ca.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/xvfb.h"

namespace orb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class WindowRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the installer needs root";
        if (!display_.ok()) GTEST_SKIP() << "no Xvfb";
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

    // The simulator with the sample package (optionally announced with a wrong digest), a branded
    // installer that talks to it and trusts the sample's signing key.
    void StartSim(bool wrong_md5 = false) {
        certs_ = test::MakeTestCertificates(tree_.Path("simcerts"), {"127.0.0.1"});
        const std::string md5 = wrong_md5 ? "0123456789abcdef0123456789abcdef" : "${md5:/packages/kestrelvane-sample-setup}";
        ASSERT_TRUE(sim_.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0},)"
                               R"({"name":"sa","address":"127.0.0.1","port":0,"tls":{"cert":")" +
                               certs_.server_cert_path + R"(","key":")" + certs_.server_key_path + R"("}}],
          "packages": [{"path": "/packages/kestrelvane-sample-setup", "file": ")" ORB_SAMPLE_PACKAGE_SIGNED R"("}],
          "runtimes": [{"product_id": "1234", "appid": "kvsample", "channel": "web",
            "runtime": {"name": "Kestrelvane Sample", "version": "2.4.0", "process_name": "kestrelvane-sample",
                        "download_url": "${base}/packages/kestrelvane-sample-setup", "download_url_x64": "${base}/packages/kestrelvane-sample-setup",
                        "md5": ")" + md5 + R"(", "md5_64": ")" + md5 + R"(",
                        "install_url": "${base}/web/thanks.html"}}],
          "api": {"track_ids": {"1234": "kvtrk-window"}}})"))
            << sim_.error();
        const std::string settings =
            "<settings><platform_api_base>" + sim_.Url("/") + "</platform_api_base>"
            "<api_host_primary>" + sim_.Url("") + "</api_host_primary><api_host_secondary>" + sim_.Url("") +
            "</api_host_secondary><product_web_url>" + sim_.Url("") + "</product_web_url>"
            "<license_url>" + sim_.Url("/legal/license.html") + "</license_url>"
            "<analytics_host_primary>127.0.0.1</analytics_host_primary><analytics_host_secondary>"
            "</analytics_host_secondary><analytics_port>" + std::to_string(sim_.Listener("sa").port) +
            "</analytics_port><extra_ca_file>" + certs_.ca_cert_path + "</extra_ca_file>"
            "<trusted_public_keys>" ORB_SAMPLE_PUBLIC_KEY "</trusted_public_keys></settings>";
        InstallCompiledResources();
        const auto built_in = platform::Resources::Find("XML", 106);
        ASSERT_TRUE(built_in);
        std::string product = std::regex_replace(std::string(*built_in), std::regex("http://127\\.0\\.0\\.1:18480/?"),
                                                 sim_.Url("/"));
        // The machine's program files folder exists, as it does on a real machine.
        fs::create_directories(tree_.Path("sysroot/opt"));
        exe_ = tree_.Path("bin/kvorb");
        ASSERT_TRUE(platform::WriteBundledExecutable(
            ORB_TOOL_KVORB,
            *platform::BuildBundleZip({{"XML/200", settings}, {"XML/106", product}}), exe_));
    }

    void Launch() {
        platform::SpawnOptions o;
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
    bool WaitLog(const std::string& text, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Log().find(text) != std::string::npos) return true;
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
            const test::ToolResult found = Xdo({"search", "--onlyvisible", "--pid", std::to_string(pid_)});
            std::istringstream ids(found.out);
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
    // A click at a point of the window's client area, as the pointer makes it.
    void ClickAt(int x, int y) {
        Xdo({"mousemove", std::to_string(x_ + x), std::to_string(y_ + y)});
        std::this_thread::sleep_for(150ms);
        Xdo({"click", "1"});
        std::this_thread::sleep_for(300ms);
    }
    void Shot(const std::string& name, int height = 400) {
        std::this_thread::sleep_for(500ms);
        const std::string file = shots_ + "/run-" + name + ".png";
        const test::ToolResult r =
            test::RunTool({import_, "-window", "root", "-crop",
                           "600x" + std::to_string(height) + "+" + std::to_string(x_) + "+" + std::to_string(y_), "+repage", file},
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
    std::string Installed(const std::string& value) const {
        return platform::Registry::GetString(platform::RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Sample", value)
            .value_or("");
    }

    test::TempTree tree_;
    test::XvfbDisplay display_;
    test::VendorSim sim_;
    test::TestCertificates certs_;
    std::string xdotool_, import_, shots_, path_, exe_, window_;
    int pid_ = -1;
    int x_ = 0, y_ = 0;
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
    ASSERT_TRUE(WaitLog("OrbWnd Install success.", 240s)) << Log();
    std::this_thread::sleep_for(1s);
    Shot("finish");
    ClickAt(300, 285);  // Run
    EXPECT_EQ(WaitExit(60s), 0) << Log();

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
    // The product is installed and recorded.
    EXPECT_EQ(Installed("Version"), ORB_SAMPLE_VERSION);
    EXPECT_TRUE(fs::exists(tree_.Path("sysroot/opt/Kestrelvane/Kestrelvane Sample"))) << log;
}

}  // namespace
}  // namespace orb
