#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <sstream>

extern char** environ;

namespace orb::test {
namespace {

std::string ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file, or one of its rotated copies ("<file>.<date>..."), holds the text.
bool AnyVersionHolds(const std::string& file, const std::string& text) {
    const std::filesystem::path path(file);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(path.filename().string(), 0) == 0 && ReadBack(e.path().string()).find(text) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& args, const std::string& capture_folder, LineWatch* watch) {
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = capture_folder + "/tool.stdout", err_path = capture_folder + "/tool.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ToolResult r;
    pid_t pid;
    if (!argv.empty() && argv[0] && posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        if (!watch) {
            if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
        } else {
            using Clock = std::chrono::steady_clock;
            std::optional<Clock::time_point> seen;
            pid_t ended = 0;
            while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
                if (!seen && ReadBack(watch->file).find(watch->text) != std::string::npos) seen = Clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(seen ? 1 : 5));
            }
            const Clock::time_point end = Clock::now();
            if (ended == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
            if (seen)
                watch->seconds_to_end = std::chrono::duration<double>(end - *seen).count();
            else
                watch->seconds_to_end = AnyVersionHolds(watch->file, watch->text) ? 0 : -1;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = ReadBack(out_path);
    r.err = ReadBack(err_path);
    return r;
}

}  // namespace orb::test
