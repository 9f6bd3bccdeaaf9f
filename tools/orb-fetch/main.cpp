// orb-fetch: downloads one file through the download engine exactly as the installer does
// (probe, resume file, parallel ranges, size and MD5 checks), printing progress and, at the
// end, the task's result code, the final path and the file's MD5. Vendors use it to check
// their download hosts; the benchmarks use it to measure the engine.
//
//   orb-fetch [options] URL SAVE_FOLDER [DIGESTS] [VERSION]
//
// Exit status: 0 when the task ended with result 0, else the result code (2 on a usage error,
// 1 when the save folder cannot be made or written, both before anything was started).
// `orb-fetch --result-codes` prints the table of result codes the vendor's guide carries.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/log.h"
#include "app/sys_folders.h"
#include "download/download_manager.h"
#include "download/bandwidth_limit.h"
#include "download/downloader.h"
#include "download/proxy_choice.h"
#include "download/result_meaning.h"
#include "download/resume_file.h"
#include "download/verify.h"
#include "platform/resources.h"
#include "resources/compiled_resources.h"

namespace {

// Runs one download task and reports how it ended. main turns the options into process-wide engine
// defaults, creates the engine, hands it a FetchCallback and adds the task. Engine events update
// the callback's fields, while main sleeps in WaitEnd and redraws the progress line from them.
// Once the end is recorded, main derives the final path from the resume file's name, hashes the
// file if no digest was reported, and prints the result line. After a failure the log is read back
// for the cause.
constexpr int kUsage = 2;
// There is one task, so the callbacks ignore the id they are given.
constexpr int kTaskId = 1;

// The limits quoted here are also written in main's checks and messages (default 6, 1-63
// connections), so both places change together.
const char kHelp[] =
    "usage: orb-fetch [options] URL SAVE_FOLDER [DIGESTS] [VERSION]\n"
    "\n"
    "Downloads URL into SAVE_FOLDER with the installer's download engine: the size and byte-range\n"
    "support are probed first, the data goes into a resume file (<name>.~P2S) over parallel\n"
    "range connections, and only a complete file that matches one of the DIGESTS takes its\n"
    "final name. A second run after an interruption continues from the resume file.\n"
    "\n"
    "  DIGESTS   accepted MD5 digests, comma-separated (any case); empty: not checked\n"
    "  VERSION   expected version: a file already in place that is at least this version\n"
    "            counts as complete (only when no DIGESTS are given)\n"
    "\n"
    "options:\n"
    "  -n, --connections N   range connections, 1-63 (default 6)\n"
    "  -o, --name NAME       file name in SAVE_FOLDER (default: taken from the address)\n"
    "  -f, --force           delete an existing file and resume file first\n"
    "  -q, --quiet           no progress line\n"
    "      --no-md5          without DIGESTS, do not hash the finished file (md5= stays empty)\n"
    "      --proxy URL       http://[user:password@]host:port, socks5h://host:port or direct;\n"
    "                        without it https_proxy, http_proxy, all_proxy and no_proxy count\n"
    "      --stall-timeout S give up after S seconds without a byte of the file (default 120)\n"
    "      --max-speed RATE  at most RATE bytes per second over all connections (K, M: KiB, MiB)\n"
    "      --result-codes    print every result code with its meaning (a Markdown table)\n"
    "  -h, --help            this text\n"
    "\n"
    "Progress: one line redrawn on a terminal, otherwise one line per second. At the end:\n"
    "  result=<code> path=<final path> md5=<digest>\n"
    "and after a failure one line on stderr: the result's meaning and the first error the log\n"
    "has for the last try\n"
    "exit status: 0 on result 0, otherwise the engine's result code (2: usage error; 1: the save\n"
    "folder cannot be made or written)\n"
    "The engine's log is <private temporary folder>/Kestrelvane/ORB/orb-fetch.log (moved to a\n"
    "dated name when the program ends).\n";

// The result codes as the guide's table: code, the engine's name, the meaning in words.
void PrintResultCodes() {
    std::printf("| code | name | meaning |\n|---:|---|---|\n");
    for (const ns_LUX::TaskResultRow& row : ns_LUX::TaskResultRows())
        std::printf("| %d | `%s` | %s |\n", row.code, row.name, row.meaning);
}

// Empty when a file can be made in the folder (made first when missing), else why not.
std::string SaveFolderProblem(const std::string& folder) {
    // A folder made here stays, even when a later step fails.
    if (!orb::EnsureFolder(folder)) return "cannot be made (is a parent folder missing, a file or not writable?)";
    std::string probe = folder;
    // back() needs a non-empty string; main refuses an empty SAVE_FOLDER before calling.
    if (probe.back() != '/') probe += '/';
    probe += ".orb-fetch-XXXXXX";
    // Creating a real file tests what the download will need, including a read-only file system.
    // mkstemp replaces the X's in place, so probe then holds the actual name that unlink has to
    // remove.
    int fd = mkstemp(probe.data());
    if (fd < 0) return std::string("is not writable: ") + std::strerror(errno);
    close(fd);
    unlink(probe.c_str());
    return "";
}

int Usage(const char* message) {
    if (message) std::fprintf(stderr, "orb-fetch: %s\n", message);
    std::fputs(kHelp, stderr);
    return kUsage;
}

// Divides by 1024 until the value is below it: 1536 becomes "1.5 KiB" and 1023 stays "1023 B". The
// u < 4 bound stops at the last unit, so 2048 TiB prints as "2048.0 TiB". Whole bytes get no
// decimals.
std::string HumanBytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

// Collects what the engine reports about the one task.
class FetchCallback : public ns_LUX::IDownloaderManagerCallBack {
public:
    void OnFileName(int, const std::string&) override {}
    void OnFileSize(int, std::int64_t size) override { total_ = size; }
    // The three values are stored one by one, so a reader may see a new count beside an old speed.
    // That affects only the progress line.
    void OnProgress(int, std::int64_t downloaded, std::int64_t total, int speed) override {
        downloaded_ = downloaded;
        total_ = total;
        speed_ = speed;
    }
    void OnFinished(int) override {
        // Lifts the count to the total so that the last progress line shows 100% even if the final
        // progress report fell short. It precedes End because End wakes main, which draws that
        // line. With an unknown or zero total the count stays as it was.
        if (total_.load() > 0) downloaded_ = total_.load();
        End(0);
    }
    void OnFailed(int, int result) override { End(result); }
    void OnRangeInfo(int, int, int, std::int64_t) override {}
    void OnStarted(int) override {}
    void OnServerIp(int, std::string) override {}
    // ProgressLine adds 1, so the initial 0 shows as "try 1".
    void OnRetry(int, int attempt) override { attempt_ = attempt; }
    void OnRetryResult(int, int, int) override {}
    // The digest is a string and needs the mutex, unlike the atomic counters. It stays empty when
    // the engine reports none, and main then decides whether to hash the file.
    void OnFileMd5(int, std::string digest) override {
        std::lock_guard<std::mutex> lock(mutex_);
        md5_ = std::move(digest);
    }
    void OnMd5Matched(int) override {}
    void OnFileOpFailed(int, int, int) override {}
    void OnPkgInfoFailed(int, int) override {}
    void OnDnsCacheCleared(int, int) override {}
    void OnDnsQueried(int, std::string, std::string) override {}
    void OnPrepare(int) override {}

    // Waits up to the timeout for the end; true once the task has ended.
    bool WaitEnd(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers an end that came before the wait began as well as spurious wakeups.
        // On a timeout the call returns ended_ as it stands, which is false while the task runs.
        return cv_.wait_for(lock, timeout, [this] { return ended_; });
    }
    int result() {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    std::string md5() {
        std::lock_guard<std::mutex> lock(mutex_);
        return md5_;
    }
    std::int64_t downloaded() const { return downloaded_.load(); }
    std::int64_t total() const { return total_.load(); }
    int speed() const { return speed_.load(); }
    int attempt() const { return attempt_.load(); }

private:
    // The first end wins: a failure with result 5 followed by a finish keeps 5. Flag and result
    // change under one lock, so whoever sees ended_ true also sees the matching result.
    void End(int result) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        result_ = result;
        cv_.notify_all();
    }
    // Guards ended_, result_ and md5_; the counters below are atomic and are read without it.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    int result_ = -1;
    std::string md5_;
    std::atomic<std::int64_t> downloaded_{0};
    // -1 means the size is not known yet, and ProgressLine then leaves out the percentage.
    std::atomic<std::int64_t> total_{-1};
    std::atomic<int> speed_{0};
    std::atomic<int> attempt_{0};
};

// Why the last attempt failed: the first error line the log has after the start of the last
// attempt (the lines after it only pass the failure up), without time and thread; "" when none.
std::string LastAttemptError() {
    // The path is empty when there is no log to read; that and a failed open both give an empty
    // answer, and the failure line is then printed without a cause.
    const std::string path = orb::LogFilePath();
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!file) return {};
    std::string first;
    bool taken = false;
    // A longer log line arrives in pieces of up to 4095 characters, and each piece is searched on
    // its own.
    char line[4096];
    while (std::fgets(line, sizeof line, file)) {
        // A new try discards what was kept. With errors A and B in the first try and C and D in
        // the second, the answer is C. A line that also carries "result=[" is not taken as a
        // start.
        if (std::strstr(line, "] - start download, retry=[") && !std::strstr(line, "result=[")) {
            first.clear();
            taken = false;
            continue;
        }
        const char* at = std::strstr(line, "[ERROR] ");
        if (!at || taken) continue;
        // The search begins at the level tag, so a " - " earlier in the line does not count.
        // Without a separator the text is kept from the tag on.
        const char* text = std::strstr(at, " - ");
        first = text ? text + 3 : at;
        taken = true;
    }
    std::fclose(file);
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
    return first;
}

std::string ProgressLine(const FetchCallback& cb) {
    const std::int64_t total = cb.total();
    const std::int64_t done = cb.downloaded();
    char line[160];
    // Also keeps a total of 0 away from the division. For 512 KiB of 2 MiB the line starts " 25.0%
    // 512.0 KiB / 2.0 MiB".
    if (total > 0) {
        std::snprintf(line, sizeof line, "%5.1f%%  %s / %s  %s/s  try %d", 100.0 * static_cast<double>(done) / static_cast<double>(total),
                      HumanBytes(static_cast<double>(done)).c_str(), HumanBytes(static_cast<double>(total)).c_str(),
                      HumanBytes(cb.speed()).c_str(), cb.attempt() + 1);
    } else {
        std::snprintf(line, sizeof line, "  --.-%%  %s  %s/s  try %d", HumanBytes(static_cast<double>(done)).c_str(),
                      HumanBytes(cb.speed()).c_str(), cb.attempt() + 1);
    }
    return line;
}

}  // namespace

// Arguments are checked in full before the log is opened or the folder touched, so a usage error
// leaves nothing behind. The engine settings must be in place before the engine is created, since
// no tuning is passed to it directly.
int main(int argc, char** argv) {
    int connections = 6;
    std::string name;
    bool force = false;
    bool quiet = false;
    bool final_md5 = true;
    std::string proxy;
    // -1 means the option was not given and the engine's own default stays; accepted values start
    // at 1.
    long stall_seconds = -1;
    std::string max_speed;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--result-codes") {
            PrintResultCodes();
            return 0;
        } else if (arg == "-n" || arg == "--connections") {
            if (i + 1 >= argc) return Usage("missing number after --connections");
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            // The end pointer rejects trailing text such as "6x". An empty argument parses as 0
            // and an overflowing one as the largest long, so the range test refuses both.
            if (!end || *end != '\0' || n < 1 || n > ns_LUX::kMaxRangeCount) return Usage("connections must be 1-63");
            connections = static_cast<int>(n);
        } else if (arg == "-o" || arg == "--name") {
            if (i + 1 >= argc) return Usage("missing name after --name");
            name = argv[++i];
        } else if (arg == "-f" || arg == "--force") {
            force = true;
        } else if (arg == "-q" || arg == "--quiet") {
            quiet = true;
        } else if (arg == "--no-md5") {
            final_md5 = false;
        } else if (arg == "--proxy") {
            if (i + 1 >= argc) return Usage("missing address after --proxy");
            proxy = argv[++i];
            // Parsed here only to refuse a bad address early; the text is kept and parsed again
            // when the proxy is set.
            if (!ns_LUX::ParseProxyUrl(proxy)) return Usage("--proxy takes http://host:port, socks5h://host:port or direct");
        } else if (arg == "--max-speed") {
            if (i + 1 >= argc) return Usage("missing rate after --max-speed");
            max_speed = argv[++i];
            if (!ns_LUX::ParseMaxSpeed(max_speed)) return Usage("--max-speed takes bytes per second, with K or M");
        } else if (arg == "--stall-timeout") {
            if (i + 1 >= argc) return Usage("missing seconds after --stall-timeout");
            char* end = nullptr;
            stall_seconds = std::strtol(argv[++i], &end, 10);
            // The upper limit also keeps the later conversion within an int: 86400 s is 86,400,000
            // ms.
            if (!end || *end != '\0' || stall_seconds < 1 || stall_seconds > 86400)
                return Usage("--stall-timeout takes 1-86400 seconds");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage(("unknown option " + arg).c_str());
        } else {
            // A lone "-" and an empty argument land here too. An empty DIGESTS can therefore hold
            // its place in front of a VERSION.
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2 || positional.size() > 4) return Usage("URL and SAVE_FOLDER are needed");
    const std::string url = positional[0];
    const std::string folder = positional[1];
    if (folder.empty()) return Usage("SAVE_FOLDER is empty");
    const std::string digests = positional.size() > 2 ? positional[2] : "";
    const std::string version = positional.size() > 3 ? positional[3] : "";

    // Large buffers (the workers' staging buffers, the digest block) come straight from the
    // system and go back to it when freed, instead of staying in per-thread heaps.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Caps the number of malloc arenas shared by all threads. Both settings come before the engine
    // exists, so they apply to what it allocates. Setting the threshold explicitly also stops
    // glibc from raising it when large blocks are freed.
    mallopt(M_ARENA_MAX, 2);

    orb::InstallCompiledResources();
    orb::platform::Resources::LoadAppendedBundle();
    // LastAttemptError reads this log back, so it has to be open before the engine reports
    // anything.
    orb::OpenLog("orb-fetch.log");
    if (const std::string problem = SaveFolderProblem(folder); !problem.empty()) {
        std::fprintf(stderr, "orb-fetch: the save folder %s %s\n", folder.c_str(), problem.c_str());
        return 1;
    }

    auto tuning = ns_LUX::CDownloadManager::Tuning::Default();
    tuning.thread_count = connections;
    if (stall_seconds > 0) tuning.stall_ms = static_cast<int>(stall_seconds * 1000);
    ns_LUX::CDownloadManager::Tuning::SetDefault(tuning);
    ns_LUX::TakeProxyEnvironment();
    ns_LUX::ApplyMaxSpeed(max_speed, "--max-speed");
    // The text was accepted during option parsing, so this second parse succeeds. Without --proxy
    // nothing is forced and the environment taken above applies.
    if (!proxy.empty()) ns_LUX::SetForcedProxy(ns_LUX::ParseProxyUrl(proxy));

    // Declared before the engine, so it is destroyed after it on every return path; the engine
    // holds only a raw pointer to it.
    FetchCallback callback;
    std::unique_ptr<ns_LUX::IDownloaderManager> engine(ns_LUX::CreateDownloaderManager());
    engine->SetCallBack(&callback);
    // An empty name leaves the choice to the address. A negative answer means no task was started,
    // so there is no end to wait for.
    if (engine->AddTask(url.c_str(), folder.c_str(), name.c_str(), kTaskId, version.c_str(), digests.c_str(), force) < 0) {
        std::fprintf(stderr, "orb-fetch: the engine did not take the task\n");
        return kUsage;
    }

    const bool tty = isatty(STDOUT_FILENO) == 1;
    // A terminal line is redrawn five times a second; piped output gets a line per second, which
    // keeps captured logs short.
    const auto redraw = std::chrono::milliseconds(tty ? 200 : 1000);
    std::string resume;
    while (!callback.WaitEnd(redraw)) {
        // Asked again each round until there is an answer, and ahead of the quiet test, because
        // the final path is derived from this name even when no progress is shown.
        if (resume.empty()) resume = engine->GetCurrentResumeFile();
        if (quiet) continue;
        if (tty)
            std::printf("\r%-78s", ProgressLine(callback).c_str());
        else
            std::printf("%s\n", ProgressLine(callback).c_str());
        // A redrawn line has no newline and piped output is block-buffered, so neither would show
        // up in time without a flush.
        std::fflush(stdout);
    }
    // A short download can end within the first wait, in which case the loop body has not run.
    if (resume.empty()) resume = engine->GetCurrentResumeFile();
    if (!quiet) std::printf(tty ? "\r%-78s\n" : "%s\n", ProgressLine(callback).c_str());

    const int result = callback.result();
    const std::string suffix = ".~P2S";
    std::string path;
    // Strips the five-character ending: /data/setup.bin.~P2S gives /data/setup.bin. The size test
    // prevents an unsigned underflow in the subtraction. Any other name leaves path empty, and
    // then nothing is hashed.
    if (resume.size() > suffix.size() && resume.compare(resume.size() - suffix.size(), suffix.size(), suffix) == 0)
        path = resume.substr(0, resume.size() - suffix.size());
    std::string md5 = callback.md5();
    // Hashes the file only if the task succeeded, the engine reported no digest, --no-md5 was not
    // given and the path is known.
    if (result == 0 && md5.empty() && final_md5 && !path.empty()) md5 = ns_LUX::FileMd5(path);
    // The engine is destroyed before the result line is printed and before the log is read for the
    // cause.
    engine.reset();

    // The three keys are printed on failure as well, with path and md5 empty, so a script can
    // parse one fixed form.
    std::printf("result=%d path=%s md5=%s\n", result, result == 0 ? path.c_str() : "", result == 0 ? md5.c_str() : "");
    std::fflush(stdout);
    if (result != 0) {
        const std::string error = LastAttemptError();
        std::fprintf(stderr, "orb-fetch: result %d: %s%s%s\n", result, ns_LUX::TaskResultMeaning(result),
                     error.empty() ? "" : "; first error of the last try: ", error.c_str());
    }
    // An exit status holds 8 bits, so a result of 256 passed on directly would read as 0, a
    // success. Codes 1 to 255 go through unchanged; negative or larger ones become 1.
    return result == 0 ? 0 : (result > 0 && result < 256 ? result : 1);
}
