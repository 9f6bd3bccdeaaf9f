#include "tests/support/vendor_sim.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orb::test {
namespace {

constexpr int kReadyWaitMs = 30000;
constexpr int kStopWaitMs = 10000;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string FormDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    if (text.empty() || text.size() % 4) return "";
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "";
    size_t pad = (text.back() == '=') + (text[text.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string Str(const cJSON* obj, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// Walks a dotted path through objects (by key) and arrays (by index).
const cJSON* Walk(const cJSON* node, std::string_view path) {
    while (node && !path.empty()) {
        size_t dot = path.find('.');
        std::string part(path.substr(0, dot));
        path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
        if (cJSON_IsArray(node)) {
            char* end = nullptr;
            long index = std::strtol(part.c_str(), &end, 10);
            node = (end && *end == 0 && !part.empty()) ? cJSON_GetArrayItem(node, static_cast<int>(index)) : nullptr;
        } else if (cJSON_IsObject(node)) {
            node = cJSON_GetObjectItemCaseSensitive(node, part.c_str());
        } else {
            node = nullptr;
        }
    }
    return node;
}

}  // namespace

std::string JournalRecord::Header(std::string_view name) const {
    const std::string want = Lower(name);
    for (const auto& [k, v] : headers)
        if (Lower(k) == want) return v;
    return "";
}

std::string JournalRecord::Param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        size_t eq = pair.find('=');
        if (FormDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q = q.substr(amp + 1);
    }
    return "";
}

std::string JournalRecord::Field(std::string_view dotted_path) const {
    cJSON* root = cJSON_Parse(decoded.c_str());
    const cJSON* node = Walk(root, dotted_path);
    std::string out;
    if (cJSON_IsString(node)) {
        out = node->valuestring;
    } else if (cJSON_IsNumber(node)) {
        double d = node->valuedouble;
        if (std::floor(d) == d && std::fabs(d) < 9.0e15) {
            out = std::to_string(static_cast<long long>(d));
        } else {
            char* text = cJSON_PrintUnformatted(node);
            out = text ? text : "";
            cJSON_free(text);
        }
    } else if (node) {
        char* text = cJSON_PrintUnformatted(node);
        out = text ? text : "";
        cJSON_free(text);
    }
    cJSON_Delete(root);
    return out;
}

bool JournalRecord::HasField(std::string_view dotted_path) const {
    cJSON* root = cJSON_Parse(decoded.c_str());
    bool found = Walk(root, dotted_path) != nullptr;
    cJSON_Delete(root);
    return found;
}

VendorSim::VendorSim() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orb-vendor-sim-XXXXXX";
    if (mkdtemp(tmpl.data())) folder_ = tmpl;
}

VendorSim::~VendorSim() {
    Stop();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

std::string VendorSim::DefaultTestConfig() {
    return R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0},)"
           R"({"name":"b","address":"127.0.0.2","port":0}]})";
}

bool VendorSim::Start(const std::string& config_json) {
    Stop();
    error_.clear();
    listeners_.clear();
    packages_.clear();
    if (folder_.empty()) {
        error_ = "no private folder for the simulator";
        return false;
    }
    {
        std::ofstream out(folder_ + "/config.json", std::ios::binary | std::ios::trunc);
        out << config_json;
        if (!out) {
            error_ = "cannot write " + folder_ + "/config.json";
            return false;
        }
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    const std::string program = ORB_VENDOR_SIM_PATH;
    const std::string config = folder_ + "/config.json";
    const std::string journal = JournalPath();
    const std::string err_path = folder_ + "/stderr.txt";
    std::vector<std::string> args = {program, "--config", config, "--journal", journal};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        error_ = "cannot start " + program;
        return false;
    }
    pid_ = pid;
    bool ready = ReadReady(pipe_fds[0]);
    close(pipe_fds[0]);
    if (!ready) {
        Stop();
        std::string err = ReadAll(err_path);
        if (!err.empty()) error_ += ": " + err;
        return false;
    }
    return true;
}

bool VendorSim::ReadReady(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "simulator did not report ready";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error_ = "simulator ended before it was ready";
            return false;
        }
        line.append(buf, static_cast<size_t>(got));
    }
    line.resize(line.find('\n'));
    cJSON* root = cJSON_Parse(line.c_str());
    if (!cJSON_IsObject(root) || Str(root, "event") != "ready") {
        cJSON_Delete(root);
        error_ = "unexpected ready line: " + line;
        return false;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "listeners")) {
        SimListener l;
        l.name = Str(item, "name");
        l.address = Str(item, "address");
        const cJSON* port = cJSON_GetObjectItemCaseSensitive(item, "port");
        l.port = cJSON_IsNumber(port) ? port->valueint : 0;
        l.tls = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "tls"));
        l.url = Str(item, "url");
        listeners_.push_back(l);
    }
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "packages")) {
        SimPackage p;
        p.path = Str(item, "path");
        const cJSON* size = cJSON_GetObjectItemCaseSensitive(item, "size");
        p.size = cJSON_IsNumber(size) ? static_cast<std::uint64_t>(size->valuedouble) : 0;
        p.md5 = Str(item, "md5");
        packages_.push_back(p);
    }
    cJSON_Delete(root);
    return true;
}

void VendorSim::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

SimListener VendorSim::Listener(const std::string& name) const {
    for (const SimListener& l : listeners_)
        if (l.name == name) return l;
    return {};
}

std::string VendorSim::Url(const std::string& path, const std::string& listener) const {
    return Listener(listener).url + path;
}

SimPackage VendorSim::Package(const std::string& path) const {
    for (const SimPackage& p : packages_)
        if (p.path == path) return p;
    return {};
}

std::vector<JournalRecord> VendorSim::Journal(std::string_view endpoint) const {
    std::vector<JournalRecord> out;
    std::istringstream in(ReadAll(JournalPath()));
    std::string line;
    while (std::getline(in, line)) {
        cJSON* root = cJSON_Parse(line.c_str());
        if (!cJSON_IsObject(root)) {
            cJSON_Delete(root);
            continue;
        }
        JournalRecord r;
        r.endpoint = Str(root, "endpoint");
        if (!endpoint.empty() && r.endpoint != endpoint) {
            cJSON_Delete(root);
            continue;
        }
        const cJSON* time = cJSON_GetObjectItemCaseSensitive(root, "time");
        r.time = cJSON_IsNumber(time) ? time->valuedouble : 0;
        r.listener = Str(root, "listener");
        r.method = Str(root, "method");
        r.path = Str(root, "path");
        r.query = Str(root, "query");
        r.version = Str(root, "version");
        const cJSON* status = cJSON_GetObjectItemCaseSensitive(root, "status");
        r.status = cJSON_IsNumber(status) ? status->valueint : 0;
        const cJSON* pair = nullptr;
        cJSON_ArrayForEach(pair, cJSON_GetObjectItemCaseSensitive(root, "headers")) {
            const cJSON* k = cJSON_GetArrayItem(pair, 0);
            const cJSON* v = cJSON_GetArrayItem(pair, 1);
            if (cJSON_IsString(k) && cJSON_IsString(v)) r.headers.emplace_back(k->valuestring, v->valuestring);
        }
        r.body = Str(root, "body");
        if (Str(root, "body_encoding") == "base64") r.body = Base64Decode(r.body);
        if (const cJSON* decoded = cJSON_GetObjectItemCaseSensitive(root, "decoded")) {
            char* text = cJSON_PrintUnformatted(decoded);
            r.decoded = text ? text : "";
            cJSON_free(text);
        }
        out.push_back(std::move(r));
        cJSON_Delete(root);
    }
    return out;
}

std::vector<JournalRecord> VendorSim::WaitJournal(std::string_view endpoint, size_t count, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<JournalRecord> records = Journal(endpoint);
    while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        records = Journal(endpoint);
    }
    return records;
}

std::multiset<std::tuple<std::string, std::string, std::string>> AnalyticsEvents(const VendorSim& sim,
                                                                                  const std::string& first,
                                                                                  const std::string& second) {
    std::multiset<std::tuple<std::string, std::string, std::string>> out;
    for (const JournalRecord& r : sim.Journal("analytics")) {
        for (int i = 0; r.HasField("records." + std::to_string(i)); ++i) {
            const std::string at = "records." + std::to_string(i);
            out.emplace(r.Field(at + ".event"), r.Field(at + ".properties." + first),
                        r.Field(at + ".properties." + second));
        }
    }
    return out;
}

}  // namespace orb::test
