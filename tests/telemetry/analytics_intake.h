// An in-process https analytics intake for the telemetry tests: it decodes each posted batch on
// its own (form body, percent-decoding that admits only unreserved characters and %XX, Base64,
// gzip) so that a fault of the sending side shows as an undecodable batch, and answers with a
// status the test sets (per server). Also small readers for the JSON records.
#pragma once
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <cjson/cJSON.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_ca.h"

namespace orb::test {

// Strict decoders, independent of the code under test.
inline bool StrictPercentDecode(const std::string& in, std::string& out) {
    out.clear();
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;  // lower-case digits are not what the sender writes
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else if (c == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

inline bool StrictBase64Decode(const std::string& in, std::string& out) {
    if (in.size() % 4 != 0) return false;
    out.assign(in.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    if (n < 0) return false;
    std::size_t len = static_cast<std::size_t>(n);
    if (!in.empty() && in.back() == '=') --len;
    if (in.size() > 1 && in[in.size() - 2] == '=') --len;
    out.resize(len);
    return true;
}

inline bool Gunzip(const std::string& in, std::string& out) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    out.clear();
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof(chunk) - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok;
}

// Member of a JSON text by dotted path ("properties.plang"): strings as they are, other values
// as compact JSON (numbers exactly as written); "" when absent. present tells absence apart.
inline std::string JsonField(const std::string& json, const std::string& path,
                             bool* present = nullptr) {
    if (present) *present = false;
    cJSON* root = cJSON_Parse(json.c_str());
    cJSON* item = root;
    std::size_t start = 0;
    while (item && start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) dot = path.size();
        item = cJSON_GetObjectItemCaseSensitive(item, path.substr(start, dot - start).c_str());
        start = dot + 1;
    }
    std::string value;
    if (item) {
        if (present) *present = true;
        if (cJSON_IsString(item)) {
            value = item->valuestring;
        } else {
            char* printed = cJSON_PrintUnformatted(item);
            value = printed ? printed : "";
            cJSON_free(printed);
        }
    }
    cJSON_Delete(root);
    return value;
}

// Member by dotted path as compact JSON, strings quoted ("\"text\"", "12"); "" when absent.
inline std::string JsonRaw(const std::string& json, const std::string& path) {
    bool present = false;
    const std::string value = JsonField(json, path, &present);
    if (!present) return "";
    cJSON* root = cJSON_Parse(json.c_str());
    std::string out = value;
    cJSON* item = root;
    std::size_t start = 0;
    while (item && start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) dot = path.size();
        item = cJSON_GetObjectItemCaseSensitive(item, path.substr(start, dot - start).c_str());
        start = dot + 1;
    }
    if (cJSON_IsString(item)) {
        char* printed = cJSON_PrintUnformatted(item);
        out = printed ? printed : "";
        cJSON_free(printed);
    }
    cJSON_Delete(root);
    return out;
}

// Names of an object's members in order, for a dotted path ("properties"); empty when absent.
inline std::vector<std::string> JsonKeys(const std::string& json, const std::string& path) {
    std::vector<std::string> keys;
    cJSON* root = cJSON_Parse(json.c_str());
    cJSON* item = root;
    std::size_t start = 0;
    while (item && !path.empty() && start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) dot = path.size();
        item = cJSON_GetObjectItemCaseSensitive(item, path.substr(start, dot - start).c_str());
        start = dot + 1;
    }
    if (cJSON_IsObject(item))
        for (cJSON* child = item->child; child; child = child->next)
            keys.emplace_back(child->string);
    cJSON_Delete(root);
    return keys;
}

// A loopback port nothing listens on (bound once, then released): connections are refused.
inline int ClosedPort(const std::string& address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    int port = 0;
    socklen_t len = sizeof(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

// One POST the intake received.
struct IntakeBatch {
    std::string address;  // the local address it arrived on
    std::string project;
    std::string user_agent;
    std::string gzip;
    std::string error;                 // which decoding step failed, "" when it decoded
    std::string json;                  // the decoded array text as sent
    std::vector<std::string> records;  // each record as compact JSON (re-printed)
    int answered = 0;                  // the status the intake answered
};

class AnalyticsIntake {
  public:
    // Certificates for 127.0.0.1 and 127.0.0.2 in the folder; ca_path() is the CA to trust.
    explicit AnalyticsIntake(const std::string& folder)
        : AnalyticsIntake(MakeTestCertificates(folder, {"127.0.0.1", "127.0.0.2"})) {}
    // A second intake may share the certificates of a first one (one CA to trust).
    explicit AnalyticsIntake(const TestCertificates& certs)
        : certs_(certs), server_(certs_.server_cert_path.c_str(), certs_.server_key_path.c_str()) {
        server_.set_tcp_nodelay(true);
        server_.Post("/sa", [this](const httplib::Request& req, httplib::Response& res) {
            Handle(req, res);
        });
    }
    const TestCertificates& certificates() const { return certs_; }
    ~AnalyticsIntake() { Stop(); }

    const std::string& ca_path() const { return certs_.ca_cert_path; }

    // Listens on the address, on the given port or (0) a free one; the port, 0 on failure.
    int Start(const std::string& address = "127.0.0.1", int port = 0) {
        if (port == 0) {
            port = server_.bind_to_any_port(address);
            if (port <= 0) return 0;
        } else if (!server_.bind_to_port(address, port)) {
            return 0;
        }
        port_ = port;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port_;
    }
    void Stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    int port() const { return port_; }

    // Status answered from now on (200 by default).
    void SetStatus(int status) { status_ = status; }
    // Statuses of the next posts in turn; afterwards SetStatus's status again.
    void SetScript(std::vector<int> statuses) {
        std::lock_guard<std::mutex> lock(mu_);
        script_ = std::move(statuses);
    }

    std::vector<IntakeBatch> batches() const {
        std::lock_guard<std::mutex> lock(mu_);
        return batches_;
    }
    // Records of every batch answered 200, in arrival order.
    std::vector<std::string> accepted_records() const {
        std::vector<std::string> out;
        for (const auto& b : batches())
            if (b.answered == 200) out.insert(out.end(), b.records.begin(), b.records.end());
        return out;
    }
    // Waits until at least count records were accepted (or the wait ran out); the records.
    std::vector<std::string> WaitAccepted(std::size_t count, int timeout_ms = 20000) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            std::vector<std::string> records = accepted_records();
            if (records.size() >= count || std::chrono::steady_clock::now() > until) return records;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    void Handle(const httplib::Request& req, httplib::Response& res) {
        IntakeBatch batch;
        batch.address = req.local_addr;
        batch.project = req.get_param_value("project");
        batch.user_agent = req.get_header_value("User-Agent");
        batch.error = Decode(req.body, batch);
        int status = status_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!script_.empty()) {
                status = script_.front();
                script_.erase(script_.begin());
            }
            batch.answered = status;
            batches_.push_back(batch);
        }
        res.status = status;
        res.set_content("", "text/plain");
    }

    static std::string Decode(const std::string& body, IntakeBatch& batch) {
        const std::string head = "data_list=";
        const std::size_t amp = body.find('&');
        if (body.compare(0, head.size(), head) != 0 || amp == std::string::npos) return "form";
        if (body.substr(amp) != "&gzip=1") return "gzip flag";
        batch.gzip = "1";
        std::string base64, gz, json;
        if (!StrictPercentDecode(body.substr(head.size(), amp - head.size()), base64))
            return "percent";
        if (!StrictBase64Decode(base64, gz)) return "base64";
        if (!Gunzip(gz, json)) return "gzip";
        batch.json = json;
        cJSON* array = cJSON_Parse(json.c_str());
        if (!cJSON_IsArray(array)) {
            cJSON_Delete(array);
            return "json";
        }
        for (cJSON* item = array->child; item; item = item->next) {
            char* printed = cJSON_PrintUnformatted(item);
            batch.records.emplace_back(printed ? printed : "");
            cJSON_free(printed);
        }
        cJSON_Delete(array);
        return "";
    }

    TestCertificates certs_;
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> status_{200};
    mutable std::mutex mu_;
    std::vector<int> script_;
    std::vector<IntakeBatch> batches_;
};

}  // namespace orb::test
