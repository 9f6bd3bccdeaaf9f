// Whole runs of the installer that crash on purpose (test builds only: the OrbTestCrash key): the
// install track report with the crash record, the downloader_crash event at the analytics intake,
// and a minidump next to the executable that lldb loads, replaced by the next crash.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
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

// A file that is missing or can't be opened reads as an empty string, so a run that wrote no log
// shows up as failed searches in the text and not as an error here.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A zip of "<type>/<id>" entries, as the installer's resource bundle holds them.
std::string MakeZip(const std::map<std::string, std::string>& entries) {
    // A zip that can't be built becomes an empty string; no error is raised at this point.
    return platform::BuildBundleZip({entries.begin(), entries.end()}).value_or(std::string());
}

// The string members of a JSON object.
std::map<std::string, std::string> JsonStrings(const std::string& text) {
    std::map<std::string, std::string> out;
    // Text that isn't JSON parses to null. The loop then has nothing to walk and the map stays
    // empty, so a caller's at() throws and fails the test. Members that aren't strings are left
    // out in the same way, which means a number written without quotes is missing from the map.
    cJSON* root = cJSON_Parse(text.c_str());
    for (cJSON* item = root ? root->child : nullptr; item; item = item->next)
        if (cJSON_IsString(item)) out[item->string] = item->valuestring;
    // The values were copied into the map before this frees the tree that owns them.
    cJSON_Delete(root);
    return out;
}

// Little-endian fields of a dump file.
template <typename T>
T Field(const std::string& bytes, std::uint64_t at) {
    // A field that would reach past the end of the dump reads as zero, so a truncated file leads
    // to failed expectations and not to a read out of bounds. The copy by memcpy also allows
    // offsets that aren't aligned for T.
    T v{};
    if (at + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + at, sizeof(T));
    return v;
}
// Finds a stream by its type and returns its size and file offset, {0, 0} when it isn't listed.
// The header holds the stream count at byte 8 and the directory's offset at byte 12. A directory
// entry takes 12 bytes: type, size, offset. With the directory at 32, entry 2 starts at 56, its
// size is at 60 and its offset at 64.
std::pair<std::uint32_t, std::uint32_t> DumpStream(const std::string& dump, std::uint32_t type) {
    const auto count = Field<std::uint32_t>(dump, 8), directory = Field<std::uint32_t>(dump, 12);
    for (std::uint32_t i = 0; i < count; ++i)
        if (Field<std::uint32_t>(dump, directory + i * 12) == type)
            return {Field<std::uint32_t>(dump, directory + i * 12 + 4), Field<std::uint32_t>(dump, directory + i * 12 + 8)};
    return {0, 0};
}
// A minidump string is a 32-bit length in bytes followed by UTF-16 units. A length of 8 therefore
// gives four characters, read at rva + 4, + 6, + 8 and + 10. Each unit is cut down to one char,
// which is enough for plain ASCII paths but not for other names.
std::string DumpText(const std::string& dump, std::uint32_t rva) {
    std::string out;
    const auto length = Field<std::uint32_t>(dump, rva);
    for (std::uint32_t i = 0; i < length / 2; ++i) out += static_cast<char>(Field<std::uint16_t>(dump, rva + 4 + i * 2));
    return out;
}
// Load address of the named module in the dump's module list; 0 when not listed.
std::uint64_t DumpModuleBase(const std::string& dump, const std::string& path) {
    // Stream type 4 is the minidump's module list: a 32-bit count, then the module records.
    const auto [size, rva] = DumpStream(dump, 4);
    if (size == 0) return 0;
    const auto count = Field<std::uint32_t>(dump, rva);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A module record is 108 bytes long, with the load address at its start and the offset of
        // its name at byte 20. Record 0 begins right after the count, at rva + 4, and record 1 at
        // rva + 112.
        const std::uint32_t at = rva + 4 + i * 108;
        if (DumpText(dump, Field<std::uint32_t>(dump, at + 20)) == path) return Field<std::uint64_t>(dump, at);
    }
    return 0;
}

// A fixture with its own temporary tree, display, simulator and copy of the installer. SetUp
// leaves a bundled executable whose servers are the simulator's, and the helpers below run it and
// collect what it left behind.
class CrashTest : public ::testing::Test {
protected:
    // The skips and fatal assertions leave SetUp early and the test body is then not run, but
    // TearDown still is. It must therefore cope with a setup that stopped halfway.
    void SetUp() override {
#ifndef ORB_TEST_CRASH_HOOKS
        GTEST_SKIP() << "the installer was built without ORB_TEST_CRASH_HOOKS";
#endif
        if (geteuid() != 0) GTEST_SKIP() << "the installer needs root";
        ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
        lldb_ = platform::FindOnPath("lldb");
        if (lldb_.empty()) GTEST_SKIP() << "no lldb (scripts/setup installs it)";
        setenv("DISPLAY", display_.display().c_str(), 1);
        // A crashing child must leave no core file behind.
        rlimit none{0, 0};
        getrlimit(RLIMIT_CORE, &saved_core_);
        // The hard limit is kept and just the soft one drops to 0, so TearDown can raise it again.
        // Child processes inherit the limits, which is how this reaches the installer.
        none.rlim_max = saved_core_.rlim_max;
        setrlimit(RLIMIT_CORE, &none);

        certs_ = test::MakeTestCertificates(tree_.Path("simcerts"), {"127.0.0.1"});
        // Port 0 lets the system pick free ports. The simulator must therefore be running before
        // the settings are put together, since they take the real ports from sim_.Url and
        // sim_.Listener.
        ASSERT_TRUE(sim_.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0},)"
                               R"({"name":"sa","address":"127.0.0.1","port":0,"tls":{"cert":")" +
                               certs_.server_cert_path + R"(","key":")" + certs_.server_key_path + R"("}}]})"))
            << sim_.error();
        // The track report goes to listener a, events to the https intake; the web API is a
        // closed port so that the start does not wait on it.
        const std::string settings =
            "<settings><platform_api_base>" + sim_.Url("/", "a") + "</platform_api_base>"
            "<api_host_primary>http://127.0.0.1:9</api_host_primary><api_host_secondary>http://127.0.0.1:9"
            "</api_host_secondary><product_web_url>http://127.0.0.1:9</product_web_url>"
            "<license_url>http://127.0.0.1:9/license</license_url>"
            "<analytics_host_primary>127.0.0.1</analytics_host_primary><analytics_host_secondary>"
            "</analytics_host_secondary><analytics_port>" + std::to_string(sim_.Listener("sa").port) +
            "</analytics_port><extra_ca_file>" + certs_.ca_cert_path + "</extra_ca_file></settings>";
        // The product description names the platform too: the built-in one, pointed at listener a.
        InstallCompiledResources();
        const std::optional<std::string_view> built_in = platform::Resources::Find("XML", 106);
        ASSERT_TRUE(built_in);
        const std::string product = std::regex_replace(std::string(*built_in), std::regex("<ServerHost>[^<]*</ServerHost>"),
                                                       "<ServerHost>" + sim_.Url("/", "a") + "</ServerHost>");
        // regex_replace returns its input unchanged when nothing matches. Without this check a
        // product description that lost its ServerHost element would send the run to the built-in
        // host.
        ASSERT_NE(product.find(sim_.Url("/", "a")), std::string::npos);
        fs::create_directories(tree_.Path("bin"));
        exe_ = tree_.Path("bin/kvorb");
        ASSERT_TRUE(platform::WriteBundledExecutable(ORB_TOOL_KVORB,
                                                     MakeZip({{"XML/200", settings}, {"XML/106", product}}), exe_));
        // The crash report's file name and the dump's module name are compared with exe_ as text,
        // so links in the temporary path must be resolved first. canonical needs an existing file,
        // hence the order after the write.
        exe_ = fs::canonical(exe_).string();
    }
    void TearDown() override {
        platform::Resources::Reset();
        // Both limits are zero when SetUp stopped before getrlimit. Setting them then would lower
        // the hard limit of the test process as well.
        if (saved_core_.rlim_max != 0 || saved_core_.rlim_cur != 0) setrlimit(RLIMIT_CORE, &saved_core_);
    }

    // Starts the installer and waits for its end; the signal that ended it, 0 when it exited.
    int CrashRun(const std::string& kind, int& pid) {
        // The pid goes back through the reference because the dump and the main thread's id are
        // compared with it later.
        platform::SpawnOptions o;
        o.argv = {exe_, "OrbTestCrash=" + kind};
        o.working_dir = tree_.root();
        pid = platform::Spawn(o);
        EXPECT_GT(pid, 0);
        int status = 0;
        // A guard against a run that hangs, not a measurement.
        for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // When the loop saw the child end, it was already reaped: this second waitpid then fails
        // with -1, the branch is passed over and status keeps the loop's value. A result of 0
        // means that the child still runs after 1200 waits of 50 ms, one minute. It is then killed
        // and reaped so that it doesn't outlive the test.
        if (waitpid(pid, &status, WNOHANG) == 0 && kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << kind << ": the run did not end";
            return -1;
        }
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    std::string Log() const { return ReadAll(tree_.Path("tmp/Kestrelvane/ORB/kvORB.log")); }

    // The saved track reports of product 1234.
    std::vector<std::string> SavedReports() const {
        std::vector<std::string> out;
        // Looks at the top level of tmp and matches whole names: ORB_1234_T, fourteen digits,
        // .json. A file with a further suffix doesn't count.
        for (const auto& e : fs::directory_iterator(tree_.Path("tmp")))
            if (std::regex_match(e.path().filename().string(), std::regex(R"(ORB_1234_T\d{14}\.json)")))
                out.push_back(e.path().string());
        return out;
    }

    // Loads the dump as a core file, prints the threads and then the backtrace of the selected
    // one. --batch makes lldb quit after the commands instead of waiting for input.
    std::string Lldb(const std::string& dump) const {
        test::ToolResult r =
            test::RunTool({lldb_, "--batch", "-c", dump, "-o", "thread list", "-o", "bt"}, tree_.Path("simcerts"));
        return r.out;
    }

    // Declared first and so destroyed last: the simulator's certificates and the installer's files
    // lie in this tree.
    test::TempTree tree_;
    test::XvfbDisplay display_;
    test::VendorSim sim_;
    test::TestCertificates certs_;
    std::string exe_;
    std::string lldb_;
    // All zero until SetUp has read the limits; TearDown takes that as nothing to restore.
    rlimit saved_core_{};
};

// Both kinds run from the same folder, so the second run has to replace the dump of the first. The
// worker case faults in code of the installer on another thread; the other case jumps on the main
// thread to an address outside the loaded modules.
TEST_F(CrashTest, CrashReportEventAndDumpForEachKindOfCrash) {
    struct Case {
        const char* kind;
        bool on_worker;
        const char* frame;  // a function lldb names in the crashing thread's backtrace
    } cases[] = {
        {"worker", true, "WriteThroughBadPointer"},
        {"unmapped", false, "CrashByJump"},
    };
    const std::string dump_path = exe_ + ".dmp";
    std::string previous_dump;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Leftovers of the round before would break the count of one report, and an old log could
        // supply the wrong thread id or jump target.
        for (const std::string& old : SavedReports()) fs::remove(old);
        fs::remove(tree_.Path("tmp/Kestrelvane/ORB/kvORB.log"));
        // The simulator's journals grow over both rounds, so what this run sent is told by the
        // counts from before it.
        const std::size_t analytics_before = sim_.Journal("analytics").size();
        const std::size_t track_before = sim_.Journal("track").size();

        int pid = 0;
        // The process must still die by SIGSEGV after its crash handling, not exit with a code:
        // CrashRun gives 0 for an exit.
        EXPECT_EQ(CrashRun(c.kind, pid), SIGSEGV) << "ends by the fault's signal";
        const std::string log = Log();

        // The crashing thread and the address the record must name.
        int tid = pid;
        std::smatch m;
        if (c.on_worker) {
            // On Linux the main thread's id equals the process id, which is why tid starts as pid.
            // For the worker the id comes from the log line, where it stands between the level and
            // the message.
            ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[INFO\] (\d+) - test crash on a worker thread)"))) << log;
            tid = std::stoi(m[1].str());
            EXPECT_NE(tid, pid);
        }

        // The saved report: the crash record and closetype 5.
        const std::vector<std::string> saved = SavedReports();
        ASSERT_EQ(saved.size(), 1u) << log;
        const std::string report_text = ReadAll(saved[0]);
        const std::map<std::string, std::string> report = JsonStrings(report_text);
        EXPECT_EQ(report.at("crash"), "1");
        // 11 is the number of SIGSEGV, the signal that CrashRun returned.
        EXPECT_EQ(report.at("crashcode"), "11");
        EXPECT_EQ(report.at("closetype"), "5");
        EXPECT_EQ(report.at("downstatus"), "1") << "the task table was collected";
        EXPECT_EQ(report.at("downstate"), "1016") << "a download still running at the crash";
        const std::string address_text = report.at("crashattr");
        ASSERT_TRUE(std::regex_match(address_text, std::regex("0x[0-9A-F]{8,16}"))) << address_text;
        // The text is 0x with 8 to 16 upper-case digits; the prefix is cut off before the
        // conversion, so 0x0000002A gives 42.
        const std::uint64_t address = std::stoull(address_text.substr(2), nullptr, 16);
        if (c.on_worker) {
            EXPECT_EQ(report.at("crashfilename"), exe_);
            EXPECT_EQ(report.at("crashsection"), ".text");
        } else {
            ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(test crash by a jump to 0x([0-9a-f]+))"))) << log;
            // Compared as numbers, since the log writes lower-case digits and the report
            // upper-case ones with padding.
            EXPECT_EQ(address, std::stoull(m[1].str(), nullptr, 16)) << "the jump's target";
            // No module holds the target, so the record has placeholders for file and section and
            // a zero offset.
            EXPECT_EQ(report.at("crashfilename"), "-");
            EXPECT_EQ(report.at("crashsection"), "-");
            EXPECT_EQ(report.at("crashoffset"), "0");
        }
        // The same text was posted to the platform.
        const auto tracks = sim_.Journal("track");
        ASSERT_EQ(tracks.size(), track_before + 1) << log;
        EXPECT_EQ(tracks.back().body, report_text);

        // The event at the analytics intake, with the record's values.
        const auto hits = sim_.WaitJournal("analytics", analytics_before + 1);
        ASSERT_GT(hits.size(), analytics_before);
        // Stays empty until the event is found, which also ends the outer loop. A request can
        // carry several records; the inner loop counts up until the next index has no field. The
        // third record's values are then read under records.2.properties.
        std::string at;
        for (std::size_t h = analytics_before; h < hits.size() && at.empty(); ++h)
            for (int i = 0; hits[h].HasField("records." + std::to_string(i)); ++i)
                if (hits[h].Field("records." + std::to_string(i) + ".event") == "downloader_crash") {
                    at = "records." + std::to_string(i) + ".properties.";
                    EXPECT_EQ(hits[h].Field(at + "crashaddr"), address_text);
                    EXPECT_EQ(hits[h].Field(at + "crashoffset"), report.at("crashoffset"));
                    EXPECT_EQ(hits[h].Field(at + "crashfilename"), report.at("crashfilename"));
                    EXPECT_EQ(hits[h].Field(at + "crashsection"), report.at("crashsection"));
                    EXPECT_EQ(hits[h].Field(at + "error_code"), "11");
                    // This pid is the product's id, not the process id held in the variable of the
                    // same name.
                    EXPECT_EQ(hits[h].Field(at + "pid"), "1234");
                }
        EXPECT_FALSE(at.empty()) << "no downloader_crash event arrived";

        // The dump: replaced, owner-only, of this run's crashing thread.
        ASSERT_TRUE(fs::is_regular_file(dump_path));
        struct stat st{};
        ASSERT_EQ(stat(dump_path.c_str(), &st), 0);
        // The mask leaves just the permission bits: read and write for the owner, nothing for
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string dump = ReadAll(dump_path);
        EXPECT_EQ(dump.substr(0, 4), "MDMP");
        EXPECT_NE(dump, previous_dump);
        // Stream type 6 is the exception stream. Its 168 bytes are the thread id and padding (8),
        // the exception record (152) and the location of the thread's context (8). The address is
        // 16 bytes into the record, hence at 8 + 16 = 24.
        const auto [exception_size, exception] = DumpStream(dump, 6);
        ASSERT_EQ(exception_size, 168u);
        EXPECT_EQ(Field<std::uint32_t>(dump, exception), static_cast<std::uint32_t>(tid));
        EXPECT_EQ(Field<std::uint64_t>(dump, exception + 24), address);
        // Stream type 15 holds the process information; after the size and the flags, the process
        // id is at byte 8.
        const auto [misc_size, misc] = DumpStream(dump, 15);
        ASSERT_EQ(misc_size, 24u);
        EXPECT_EQ(Field<std::uint32_t>(dump, misc + 8), static_cast<std::uint32_t>(pid)) << "this run's dump";
        std::size_t dumps = 0;
        for (const auto& e : fs::directory_iterator(tree_.Path("bin")))
            if (e.path().filename() != "kvorb") ++dumps;
        EXPECT_EQ(dumps, 1u) << "one dump, no temporary file left";
        if (c.on_worker) {
            // The offset is the address's distance from .text of the module the dump lists.
            const std::uint64_t base = DumpModuleBase(dump, exe_);
            ASSERT_NE(base, 0u);
            // -W keeps each section on one line, which the pattern below relies on to find the
            // address after the type.
            const test::ToolResult sections = test::RunTool({"/usr/bin/readelf", "-SW", exe_}, tree_.Path("simcerts"));
            ASSERT_TRUE(std::regex_search(sections.out, m, std::regex(R"(\.text\s+PROGBITS\s+([0-9a-f]+))")));
            const std::uint64_t text = std::stoull(m[1].str(), nullptr, 16);
            // The report gives the offset in decimal. With a base of 0x10000, .text at 0x1000 and
            // a fault at 0x11020, it is 0x20, so the text is 32.
            EXPECT_EQ(report.at("crashoffset"), std::to_string(address - base - text));
        }

        // lldb reads it as a minidump and shows the crashing thread.
        const std::string shown = Lldb(dump_path);
        EXPECT_NE(shown.find("(x86_64) was loaded"), std::string::npos) << shown;
        // The star marks the thread that lldb selected, so the crashing thread must come first and
        // be the current one. The backtrace checked below is that thread's.
        EXPECT_TRUE(std::regex_search(shown, std::regex("\\* thread #1: tid = " + std::to_string(tid) +
                                                        ", .*stop reason = signal SIGSEGV")))
            << shown;
        EXPECT_NE(shown.find(c.frame), std::string::npos) << shown;
        previous_dump = dump;
    }
}

}  // namespace
}  // namespace orb
