// sample-package: a small product setup for the installer's demos and tests. It installs the
// sample program (kestrelvane-sample, carried inside this file) into the install folder,
// registers it under HKLM\Software\<brand>\<product> (PID, Version, InstallPath, InstallName,
// InstallDate), writes its own log to /LOG and reports event records to the installer window
// given by /ORBWIN. The switches are described in setup_options.h.
//
// Exit codes: 0 installed; 1 the install failed; a /SIMFAIL code as ExitStatusForFailure gives it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/footer.h"
#include "platform/registry.h"
#include "platform/window_channel.h"
#include "tools/sample-package/setup_options.h"

// These symbols mark the first byte of the embedded program and the one past its last. extern "C"
// keeps the names unmangled, so that they match at link time.
extern "C" const unsigned char sample_app_begin[];
extern "C" const unsigned char sample_app_end[];

namespace {

constexpr char kAppName[] = "kestrelvane-sample";
// In bytes: host info of exactly 65536 is still logged, one more is only noted as too large.
constexpr std::size_t kMaxHostInfo = 64 * 1024;

// The view points straight at the embedded bytes and copies nothing; they exist as long as the
// process does.
std::string_view AppBytes() {
    return {reinterpret_cast<const char*>(sample_app_begin), static_cast<std::size_t>(sample_app_end - sample_app_begin)};
}

// A log that may be absent: a negative fd_ turns Line into a no-op, so an empty path needs no
// special case in the callers. The object owns the descriptor and closes it on destruction, which
// is why it cannot be copied.
class SetupLog {
public:
    explicit SetupLog(const std::string& path) {
        if (!path.empty()) fd_ = orb::platform::OpenAppendNoFollow(path);
    }
    ~SetupLog() {
        if (fd_ >= 0) orb::platform::CloseFile(fd_);
    }
    SetupLog(const SetupLog&) = delete;
    SetupLog& operator=(const SetupLog&) = delete;

    // The stamp is local time, taken anew for each line. The line is built whole first and handed
    // over in one write call.
    void Line(const std::string& text) {
        std::time_t now = std::time(nullptr);
        std::tm tm {};
        localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        std::string line = std::string("[") + stamp + "] " + text + "\n";
        if (fd_ >= 0) orb::platform::WriteAll(fd_, line);
    }

private:
    int fd_ = -1;
};

std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

// The version in the footer of the file that was started (even if its path has changed since);
// 0.0.0.0 for a copy without footer.
std::string OwnVersion() {
    auto v = orb::platform::FooterVersionText("/proc/self/exe");
    return v ? *v : "0.0.0.0";
}

// One setup run. Run logs the options, reports the start and ends in Fail or Install, whose result
// becomes the exit status of the process. The log and the window events are side channels: an
// event that is not delivered is logged, and the run goes on.
class Setup {
public:
    explicit Setup(const sample::SetupOptions& o) : o_(o), log_(o.log_path) {}

    int Run() {
        log_.Line("Setup started: " + o_.brand + " / " + o_.product + ", version " + OwnVersion());
        log_.Line("lang=[" + o_.lang + "] verysilent=" + Flag(o_.very_silent) + " nopage=" + Flag(o_.no_page) +
                  " notrun=" + Flag(o_.not_run) + " pid=" + std::to_string(o_.pid.value_or(0)));
        if (!o_.token.empty()) log_.Line("install argument: " + o_.token);
        for (const auto& p : o_.problems) log_.Line("ignored unusable switch: " + p);
        for (const auto& a : o_.ignored) log_.Line("ignored argument: " + a);
        LogHostInfo();
        if (o_.delay_ms > 0) log_.Line("waiting " + std::to_string(o_.delay_ms) + " ms");
        // The start event goes out before the wait, so the window hears of the install while the
        // delay still runs.
        Event("install_start", "begin");
        if (o_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.delay_ms));
        // Comes after the wait but before Install, so nothing has been created yet. For code 300
        // the log names 300 as the code asked for, while the event and the exit status carry 44.
        if (o_.fail_code != 0) return Fail(sample::ExitStatusForFailure(o_.fail_code), "asked to fail with code " + std::to_string(o_.fail_code));
        return Install();
    }

private:
    static std::string Flag(bool b) { return b ? "1" : "0"; }

    void Event(const std::string& name, const std::string& data) {
        if (!o_.window) return;
        // Without /PID the record carries 0.
        std::string record = sample::EventRecord(o_.pid.value_or(0), name, static_cast<long long>(std::time(nullptr)), data);
        bool sent = orb::platform::SendWindowText(*o_.window, record);
        log_.Line(std::string(sent ? "event sent: " : "event not delivered: ") + record);
    }

    void LogHostInfo() {
        if (o_.host_info_path.empty()) return;
        auto text = orb::platform::ReadFile(o_.host_info_path, false);
        if (!text)
            log_.Line("host info missing: " + o_.host_info_path);
        else if (text->size() > kMaxHostInfo)
            log_.Line("host info too large: " + o_.host_info_path);
        else
            log_.Line("host info: " + *text);
    }

    // The failing paths of Run and Install return through here, which keeps the log line, the
    // event and the exit status in agreement.
    int Fail(int status, const std::string& why) {
        log_.Line("Setup failed: " + why + ", exit code " + std::to_string(status));
        Event("install_fail", std::to_string(status));
        return status;
    }

    // The steps run in a fixed order: check names, create the folder, write the program, register
    // it, report. The first failure ends the run with status 1, and steps already done stay as
    // they are.
    int Install() {
        // Checked before anything is created: a backslash in a name would add a level to the
        // registry path built below.
        if (!sample::IsUsableKeyName(o_.brand) || !sample::IsUsableKeyName(o_.product))
            return Fail(1, "brand or product name is not usable as a registry key");
        std::string dir = sample::InstallFolder(o_, orb::platform::ProgramFilesFolder());
        if (dir.empty()) return Fail(1, "install folder is not an absolute path");
        if (!orb::platform::MakeFolders(dir)) return Fail(1, "cannot create " + dir);
        // InstallFolder ends its result with a slash, so the name can be appended directly.
        std::string exe = dir + kAppName;
        if (!orb::platform::WriteFileReplace(exe, std::string(AppBytes()), 0755) || !MakeRunnable(exe))
            return Fail(1, "cannot write " + exe);
        log_.Line("installed " + exe);

        using orb::platform::Registry;
        using orb::platform::RegRoot;
        const std::string key = "Software\\" + o_.brand + "\\" + o_.product;
        // The chain stops at the first value that cannot be written; those before it remain. A
        // missing /PID is stored as 0, and InstallName holds the full path of the program, not
        // just its file name.
        bool ok = Registry::SetDword(RegRoot::LocalMachine, key, "PID", o_.pid.value_or(0)) &&
                  Registry::SetString(RegRoot::LocalMachine, key, "Version", OwnVersion()) &&
                  Registry::SetString(RegRoot::LocalMachine, key, "InstallPath", dir) &&
                  Registry::SetString(RegRoot::LocalMachine, key, "InstallName", exe) &&
                  Registry::SetString(RegRoot::LocalMachine, key, "InstallDate", Today());
        if (!ok) return Fail(1, "cannot write the registry key HKLM\\" + key);
        log_.Line("registered HKLM\\" + key);
        log_.Line("Setup finished");
        // Sent last, so that whoever receives it finds the program and its registry values in
        // place.
        Event("install_finish", "0");
        return 0;
    }

    // The program is started later as the desktop user: readable and executable by everyone,
    // whatever the umask made of it.
    static bool MakeRunnable(const std::string& path) {
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
        // is then set through the descriptor, so it applies to the very file that was opened.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = orb::platform::SetModeAndOwner(fd, 0755);
        ::close(fd);
        return ok;
    }

    // Only a reference: the options must outlive this object, as they do in main.
    const sample::SetupOptions& o_;
    SetupLog log_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    sample::SetupOptions options = sample::ParseSetupOptions(args);
    // The temporary Setup is destroyed at the end of this statement, which closes the log before
    // main returns.
    return Setup(options).Run();
}
