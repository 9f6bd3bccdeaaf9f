// The vendor simulator as its clients see it: each endpoint and each package fault is driven
// with libcurl against a simulator started by VendorSim, and checked by what the client
// observes and by what the simulator journalled.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_ca.h"
#include "tests/support/vendor_sim.h"

namespace {

using orb::test::JournalRecord;
using orb::test::VendorSim;

// ---- a small libcurl client -------------------------------------------------------------------

struct Request {
    // Send leaves the verbs GET, HEAD and POST to libcurl options, so "POST" by itself changes
    // nothing: has_body or upload_file must be set as well, because those are what turn the
    // transfer into a POST. Other verbs are sent as written.
    std::string method = "GET";
    std::string range;
    bool http10 = false;
    bool follow = false;
    std::vector<std::string> headers;
    std::string body;
    // Kept apart from body so that a POST with an empty body can still be asked for; an empty
    // string alone could not say whether a body is wanted.
    bool has_body = false;
    std::string upload_file;  // multipart part "file"
    std::string ca_file;
    bool verify = true;
    // Ignored while low_speed_time is 0, because Send sets the two libcurl options together and
    // takes the time as the switch.
    long low_speed_limit = 0;  // bytes per second ...
    long low_speed_time = 0;   // ... over this many seconds, else the transfer is given up
};

// The outcome of the transfer (rc) and the HTTP status are separate facts. A connection that
// breaks in mid-body leaves a normal status such as 206 next to rc CURLE_PARTIAL_FILE, so tests on
// faults have to look at rc too.
struct Reply {
    CURLcode rc = CURLE_OK;
    // Stays 0 when no response arrived, for instance after a failed TLS handshake.
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last response
    std::string effective_url;
    // Returns the first match, ignoring case. A missing header and an empty one both give "",
    // which lets case tables write "" for "no such header"; HasHeader tells the two apart.
    std::string Header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        return "";
    }
    bool HasHeader(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

// libcurl write callback, called as often as data arrives, so it appends. It must return the full
// size * n, since a smaller number makes libcurl abort the transfer with a write error.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * n);
    return size * n;
}

// libcurl hands over one complete header line per call, including the status line and the blank
// line that ends the block. The blank line is empty once its line end is stripped, has no colon
// and so is skipped.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* reply = static_cast<Reply*>(user);
    // The data has no terminating zero, so the string is built from the length.
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A status line starts a new response. Dropping what was collected so far leaves just the
    // headers of the final answer when redirects are followed.
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        // The split is at the first colon, so values that contain colons, such as a Location URL
        // or the time in Last-Modified, stay whole.
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

// Runs one blocking transfer on a fresh handle. Connections belong to the handle, so two calls do
// not share one, and since a call returns after its transfer has ended, a test knows the order in
// which its requests were made.
Reply Send(const std::string& url, const Request& req = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // Keeps libcurl from using signals for its timeouts, which would act on the whole test
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Upper limit for the complete transfer in seconds, so that a hanging simulator fails the test
    // instead of blocking it. Running into it gives CURLE_OPERATION_TIMEDOUT, the same code as the
    // low-speed limit below.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    // HEAD has to go through NOBODY. Replacing just the verb would leave libcurl waiting for the
    // Content-Length bytes that a HEAD answer announces but does not carry.
    if (req.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (req.http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    if (req.follow) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (req.low_speed_time) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_limit);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, req.low_speed_time);
    }
    if (!req.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
    if (!req.verify) curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_slist* list = nullptr;
    // curl_slist_append copies the text and returns the head of the list, so the result must be
    // stored back and temporary strings may be passed.
    for (const std::string& h : req.headers) list = curl_slist_append(list, h.c_str());
    // The range goes out as a header line so that any text, also a malformed one, is sent unchanged.
    if (!req.range.empty()) list = curl_slist_append(list, ("Range: " + req.range).c_str());
    // libcurl keeps the pointer and does not copy the list, so it must stay allocated until
    // curl_easy_perform has returned.
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // POSTFIELDS also switches the request to POST. It stores the pointer without copying; req
    // outlives the transfer, so the bytes remain valid.
    if (req.has_body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
        // The explicit size is what lets bodies with zero bytes through; without it libcurl would
        // measure the body with strlen and cut it at the first one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    }
    curl_mime* mime = nullptr;
    // Sends a multipart/form-data POST, with the boundary and its Content-Type header made by
    // libcurl. The file is read during the transfer and must exist until then. The part carries
    // the base name of the path as its filename, which the upload test relies on.
    if (!req.upload_file.empty()) {
        mime = curl_mime_init(curl);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, "file");
        curl_mime_filedata(part, req.upload_file.c_str());
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    }
    // Replaces the verb in the request line and nothing else, which is enough for a request
    // without a body such as DELETE.
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    reply.rc = curl_easy_perform(curl);
    // Read even when the transfer failed, because the fault tests want the status that came before
    // the break.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The string belongs to the handle, so it has to be copied into the reply before
    // curl_easy_cleanup.
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) reply.effective_url = effective;
    // Both free functions accept null, so requests without a form or extra headers need no branch.
    // They come after the transfer, which still uses the two objects.
    curl_mime_free(mime);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// Sets has_body whatever the body holds, so an empty string is posted too. Without a Content-Type
// among the headers, libcurl adds its default for form data.
Reply Post(const std::string& url, const std::string& body, std::vector<std::string> headers = {}) {
    Request r;
    r.method = "POST";
    r.body = body;
    r.has_body = true;
    r.headers = std::move(headers);
    return Send(url, r);
}

// Lower-case hexadecimal digest of the bytes.
std::string DigestHex(const std::string& bytes, const EVP_MD* kind) {
    // Large enough for the longest digest OpenSSL offers; len receives the real size, 16 bytes for
    // MD5 and 32 for SHA-256, which gives 32 and 64 characters of text.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, kind, nullptr);
    std::string out;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        // The zero padding matters: byte 0x0a must become "0a", otherwise the text would be short
        // and digits would shift. buf holds the two digits and the terminating zero.
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        out += buf;
    }
    return out;
}

std::string Md5Hex(const std::string& bytes) { return DigestHex(bytes, EVP_md5()); }
std::string Sha256Hex(const std::string& bytes) { return DigestHex(bytes, EVP_sha256()); }

// Compresses in a single deflate call, which works because the output buffer is sized for the
// worst case beforehand.
std::string Gzip(const std::string& bytes) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own zlib wrapper.
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives an upper limit for this stream's settings, so Z_FINISH can complete in
    // one call without a loop that grows the buffer.
    std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
    // The cast is there because next_in is not declared const by default; deflate does not write
    // to its input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Cuts the buffer from the worst-case size down to the bytes actually produced; trailing zeros
    // would otherwise follow the gzip stream.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string Base64(const std::string& bytes) {
    // Four characters for every started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock writes at the end. For 8 bytes: (8 + 2) / 3 = 3 groups, 12 characters, 13
    // with the zero. The returned count excludes the zero, so the resize removes it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Needed for Base64 inside a form body: there "+" would be read as a space, and "=" and "/" are
// not plain characters either. "=" becomes "%3D".
std::string PercentEncode(const std::string& text) {
    std::string out;
    char buf[4];
    // The loop variable is unsigned on purpose. A negative char is not a valid argument for
    // isalnum, and in the %02X below it would be widened to eight digits and not fit the buffer.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Equal byte strings; on a difference says where, instead of printing binary bodies.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // When one string is the beginning of the other, the loop ends at the shorter length, so 1000
    // correct bytes out of 5000 are reported as a first difference at 1000.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << i;
}

// The stream is closed on return, so the complete file is on disk when the simulator or libcurl
// opens it afterwards. Binary mode keeps line ends as given.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Tests on this fixture create their own VendorSim, because most need a configuration of their
// own. The folder held here serves the one test that runs the simulator as a plain tool.
class VendorSimTest : public ::testing::Test {
protected:
    orb::test::TempTree tree_;
};

// ---- packages: whole file, HEAD, ranges -------------------------------------------------------

constexpr const char* kSample = "/packages/kestrelvane-sample-setup";

// Compares what is delivered with what the simulator reports about its own package, so the check
// needs no fixed digest. The three requests (listener a, listener b, HEAD) are then looked up in
// the journal by position.
TEST_F(VendorSimTest, DefaultPackageIsServedWholeAndMatchesItsDigest) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    const orb::test::SimPackage pkg = sim.Package(kSample);
    // 4 << 20 is 4194304 bytes, 4 MiB.
    ASSERT_EQ(pkg.size, 4u << 20);
    Reply got = Send(sim.Url(kSample));
    ASSERT_EQ(got.rc, CURLE_OK);
    EXPECT_EQ(got.status, 200);
    // Size and digest are compared instead of the bodies, so that a failure does not print
    // megabytes.
    EXPECT_EQ(got.body.size(), pkg.size);
    EXPECT_EQ(Md5Hex(got.body), pkg.md5);
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(pkg.size));
    EXPECT_EQ(got.Header("Accept-Ranges"), "bytes");
    // The second address serves the same file.
    Reply other = Send(sim.Url(kSample, "b"));
    EXPECT_EQ(Md5Hex(other.body), pkg.md5);

    Request head;
    head.method = "HEAD";
    Reply h = Send(sim.Url(kSample), head);
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body.empty());
    // A HEAD answer has no body but still announces the length that GET would deliver.
    EXPECT_EQ(h.Header("Content-Length"), std::to_string(pkg.size));
    EXPECT_EQ(h.Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

    auto hits = sim.Journal("package");
    // The requests were sent one after the other, so the entries stand in that order and the
    // indexes below are fixed.
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].listener, "a");
    EXPECT_EQ(hits[1].listener, "b");
    EXPECT_EQ(hits[2].method, "HEAD");
    EXPECT_EQ(hits[2].Header("Host"), sim.Listener("a").address + ":" + std::to_string(sim.Listener("a").port));
}

TEST_F(VendorSimTest, RangeRequestsAreAnsweredLikeAnHttpServer) {
    VendorSim sim;
    // Port 0 lets the system choose a free port, so tests can run side by side. The real port is
    // known after Start, which is why URLs come from sim.Url.
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0}],
        "packages":[{"path":"/p/small","size":5000,"seed":7}]})"))
        << sim.error();
    const std::string url = sim.Url("/p/small");
    // This plain request is the first "package" entry in the journal and shifts the entries of the
    // table below by one.
    const std::string whole = Send(url).body;
    ASSERT_EQ(whole.size(), 5000u);
    ASSERT_EQ(Md5Hex(whole), sim.Package("/p/small").md5);

    struct Case {
        const char* range;
        long status;
        const char* content_range;  // "" = no such header
        // Both ends of a range count: 336-501 is 501 - 336 + 1 = 166 bytes. "-10" means the last
        // ten, so it starts at 5000 - 10 = 4990. An end past the file is cut to 4999, giving 1000
        // bytes from 4000, while a start at 5000 lies behind the last byte and is refused.
        size_t from, length;        // expected body slice
    } cases[] = {
        {"bytes=0-1", 206, "bytes 0-1/5000", 0, 2},
        {"bytes=336-501", 206, "bytes 336-501/5000", 336, 166},
        {"bytes=4990-", 206, "bytes 4990-4999/5000", 4990, 10},
        {"bytes=-10", 206, "bytes 4990-4999/5000", 4990, 10},
        {"bytes=4000-999999", 206, "bytes 4000-4999/5000", 4000, 1000},
        {"bytes=5000-", 416, "bytes */5000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 5000},   // several ranges: ignored
        // Unreadable: refused by the HTTP layer before the package is looked at.
        {"bytes=x-y", 416, "", 0, 0},
        {"items=0-1", 416, "", 0, 0},
    };
    for (const Case& c : cases) {
        Request r;
        r.range = c.range;
        Reply got = Send(url, r);
        SCOPED_TRACE(c.range);
        ASSERT_EQ(got.rc, CURLE_OK);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.Header("Content-Range"), c.content_range);
        // Wrapped in EXPECT_TRUE with a size message, because EXPECT_EQ would print binary bodies.
        EXPECT_TRUE(got.body == (c.status == 416 ? std::string() : whole.substr(c.from, c.length)))
            << got.body.size() << " bytes";
        if (c.status != 416) {
            EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.length));
        }
    }
    // The range as the client sent it is in the journal; so are the refused requests.
    auto hits = sim.Journal("package");
    // One entry for the whole file plus the nine rows, less the two unreadable ranges that are
    // journalled as "rejected": 1 + 9 - 2 = 8.
    ASSERT_EQ(hits.size(), 1 + std::size(cases) - 2);
    // A refused request is journaled once its answer went out, so two of them may be journaled
    // in either order.
    auto rejected = sim.WaitJournal("rejected", 2);
    ASSERT_EQ(rejected.size(), 2u);
    const auto items = std::find_if(rejected.begin(), rejected.end(),
                                    [](const auto& hit) { return hit.Header("Range") == "items=0-1"; });
    ASSERT_NE(items, rejected.end());
    EXPECT_EQ(items->status, 416);
    // Entry 0 is the plain request and entry 1 the row "bytes=0-1", so entry 2 belongs to
    // "bytes=336-501".
    EXPECT_EQ(hits[2].Header("Range"), "bytes=336-501");
    EXPECT_EQ(hits[2].Field("offset"), "336");
    EXPECT_EQ(hits[2].Field("length"), "166");
}

TEST_F(VendorSimTest, PackageFromFileHasItsDigestAndModificationTime) {
    VendorSim sim;
    std::string bytes;
    // The values wrap at 256, and because 7 is odd the pattern runs through all 256 byte values
    // before it repeats. Zero bytes and line ends are therefore part of the file and must survive
    // unchanged.
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 7 + 3);
    // Must happen before Start: the configuration names the file relative to the simulator's
    // folder, and a file that cannot be read makes Start fail.
    WriteFile(sim.folder() + "/pkg.bin", bytes);
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0},{"name":"b","address":"127.0.0.2","port":0}],
        "packages":[{"path":"/f/pkg","file":"pkg.bin","last_modified":"Wed, 01 Jan 2025 10:00:00 GMT",
                     "size_by_listener":{"b":3500}}]})"))
        << sim.error();
    EXPECT_EQ(sim.Package("/f/pkg").md5, Md5Hex(bytes));
    Reply a = Send(sim.Url("/f/pkg"));
    EXPECT_TRUE(SameBytes(a.body, bytes));
    EXPECT_EQ(a.Header("Last-Modified"), "Wed, 01 Jan 2025 10:00:00 GMT");
    // The listener that serves another length continues the file with zero bytes.
    Reply b = Send(sim.Url("/f/pkg", "b"));
    // Listener b announces 3500 bytes for a file of 3000, so 500 zero bytes follow.
    EXPECT_TRUE(SameBytes(b.body, bytes + std::string(500, '\0')));
}

// ---- package faults ---------------------------------------------------------------------------

constexpr const char* kFaultConfig = R"({
  "listeners":[{"name":"a","port":0},{"name":"b","address":"127.0.0.2","port":0}],
  "packages":[
    {"path":"/p/plain","size":5000,"seed":7},
    {"path":"/p/ignore","size":5000,"seed":7,"faults":{"ignore_range":true}},
    {"path":"/p/wrongcr","size":5000,"seed":7,"faults":{"wrong_content_range":true}},
    {"path":"/p/chunked","size":5000,"seed":7,"faults":{"chunked":true}},
    {"path":"/p/fail","size":5000,"seed":7,"faults":{"fail_first":2}},
    {"path":"/p/drop","size":5000,"seed":7,"faults":{"drop_after":1000}},
    {"path":"/p/dropb","size":5000,"seed":7,"faults":{"drop_after":1000,"listeners":["b"]}},
    {"path":"/p/errtype","size":5000,"seed":7,"faults":{"error_content_type":"text/html; charset=error"}},
    {"path":"/p/size","size":5000,"seed":7,"size_by_listener":{"b":3000}},
    {"path":"/p/stall","size":5000,"seed":7,"faults":{"stall_after":1000,"stall_ms":120000}},
    {"path":"/p/slow","size":200000,"seed":7,"faults":{"rate_limit":20000}},
    {"path":"/p/fast","size":200000,"seed":7}
  ]})";

// The packages of kFaultConfig share one seed, and those of 5000 bytes have the same content as
// the faultless /p/plain. Its body, fetched once in SetUp, is thus the reference for what the
// faulty ones should have delivered.
class VendorSimFaultTest : public VendorSimTest {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so tests may rely on whole_ having
    // 5000 bytes. The fetch itself is journalled and takes entry 0 of "package" in tests on this
    // fixture.
    void SetUp() override {
        ASSERT_TRUE(sim_.Start(kFaultConfig)) << sim_.error();
        whole_ = Send(sim_.Url("/p/plain")).body;
        ASSERT_EQ(whole_.size(), 5000u);
    }
    VendorSim sim_;
    std::string whole_;
};

TEST_F(VendorSimFaultTest, RangeFaultsChangeWhatTheClientGets) {
    struct Case {
        const char* path;
        const char* range;
        long status;
        const char* content_range;
        // A string rather than a literal, because the expected bytes are cut from whole_ at run
        // time.
        std::string body;
        bool accept_ranges;
    } cases[] = {
        {"/p/plain", "bytes=100-199", 206, "bytes 100-199/5000", whole_.substr(100, 100), true},
        // A server that does not do ranges: 200, the whole file, no word about ranges.
        {"/p/ignore", "bytes=100-199", 200, "", whole_, false},
        {"/p/ignore", "bytes=0-1", 200, "", whole_, false},
        // The right bytes under a Content-Range one byte off.
        {"/p/wrongcr", "bytes=100-199", 206, "bytes 101-200/5000", whole_.substr(100, 100), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.range);
        Request r;
        r.range = c.range;
        Reply got = Send(sim_.Url(c.path), r);
        ASSERT_EQ(got.rc, CURLE_OK);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.Header("Content-Range"), c.content_range);
        // For /p/wrongcr the body holds bytes 100 to 199 while the header claims 101 to 200, so a
        // client notices the fault by checking the header, not the length.
        EXPECT_TRUE(SameBytes(got.body, c.body));
        EXPECT_EQ(got.HasHeader("Accept-Ranges"), c.accept_ranges);
    }
}

// Chunked coding does not exist in HTTP/1.0, so the simulator has to fall back to a Content-Length
// there even with the fault configured.
TEST_F(VendorSimFaultTest, ChunkedOnlyForHttp11) {
    struct Case {
        bool http10;
        bool chunked;
    } cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.http10 ? "HTTP/1.0" : "HTTP/1.1");
        Request r;
        r.http10 = c.http10;
        Reply got = Send(sim_.Url("/p/chunked"), r);
        ASSERT_EQ(got.rc, CURLE_OK);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.Header("Transfer-Encoding") == "chunked", c.chunked);
        // The length is announced exactly when the body is not chunked.
        EXPECT_EQ(got.HasHeader("Content-Length"), !c.chunked);
        // libcurl removes the chunk framing before it calls OnBody, so both forms must give the
        // same bytes.
        EXPECT_TRUE(SameBytes(got.body, whole_));
    }
    auto hits = sim_.Journal("package");
    // Entry 0 comes from SetUp; the two requests of this test are entries 1 and 2.
    ASSERT_GE(hits.size(), 3u);
    EXPECT_EQ(hits[1].version, "HTTP/1.1");
    EXPECT_EQ(hits[1].Field("fault"), "chunked");
    EXPECT_EQ(hits[2].version, "HTTP/1.0");
    // The journal names a fault when it was applied, not when it was merely configured.
    EXPECT_FALSE(hits[2].HasField("fault"));
}

// The configured count of 2 is shared: a HEAD on listener a uses up the first failure and a GET on
// listener b the second, so the third request succeeds. The order of the three calls is part of
// the test.
TEST_F(VendorSimFaultTest, FirstRequestsAnswer503OverEveryListenerAndMethod) {
    Request head;
    head.method = "HEAD";
    Reply first = Send(sim_.Url("/p/fail"), head);
    Reply second = Send(sim_.Url("/p/fail", "b"));
    Reply third = Send(sim_.Url("/p/fail"));
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.Header("Retry-After"), "1");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(third.status, 200);
    EXPECT_TRUE(SameBytes(third.body, whole_));
}

TEST_F(VendorSimFaultTest, DroppedConnectionLeavesAShortBodyAndResumes) {
    Reply got = Send(sim_.Url("/p/drop"));
    // The header promises 5000 bytes and the connection closes after 1000, which libcurl reports
    // as a partial file.
    EXPECT_EQ(got.rc, CURLE_PARTIAL_FILE);
    EXPECT_EQ(got.Header("Content-Length"), "5000");
    EXPECT_TRUE(SameBytes(got.body, whole_.substr(0, 1000)));
    // Asking for the rest gets the next 1000 bytes, then the connection breaks again.
    Request r;
    r.range = "bytes=1000-";
    Reply next = Send(sim_.Url("/p/drop"), r);
    EXPECT_EQ(next.rc, CURLE_PARTIAL_FILE);
    EXPECT_EQ(next.status, 206);
    // drop_after counts the bytes sent in one response, not the position in the file. From offset
    // 1000 the client gets bytes 1000 to 1999, so one that keeps resuming makes progress each
    // time.
    EXPECT_TRUE(SameBytes(next.body, whole_.substr(1000, 1000)));
    // A fault limited to listener b leaves listener a whole.
    EXPECT_TRUE(SameBytes(Send(sim_.Url("/p/dropb")).body, whole_));
    Reply b = Send(sim_.Url("/p/dropb", "b"));
    EXPECT_EQ(b.rc, CURLE_PARTIAL_FILE);
    EXPECT_EQ(b.body.size(), 1000u);
}

// The status stays 200, so Content-Type and the body are what gives the error page away.
TEST_F(VendorSimFaultTest, ErrorContentTypeServesAnErrorPageInstead) {
    Reply got = Send(sim_.Url("/p/errtype"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("Content-Type"), "text/html; charset=error");
    EXPECT_NE(got.body, whole_);
    EXPECT_NE(got.body.find("Error"), std::string::npos);
}

TEST_F(VendorSimFaultTest, OneListenerServesAnotherSize) {
    Request head;
    head.method = "HEAD";
    EXPECT_EQ(Send(sim_.Url("/p/size"), head).Header("Content-Length"), "5000");
    EXPECT_EQ(Send(sim_.Url("/p/size", "b"), head).Header("Content-Length"), "3000");
    // The shorter version is the beginning of the same content, not a different file.
    EXPECT_TRUE(SameBytes(Send(sim_.Url("/p/size", "b")).body, whole_.substr(0, 3000)));
    Request r;
    r.range = "bytes=0-1";
    // The total after the slash must follow the listener's own size, or a client that sizes the
    // download from a two-byte probe would see 5000 here.
    EXPECT_EQ(Send(sim_.Url("/p/size", "b"), r).Header("Content-Range"), "bytes 0-1/3000");
}

// The body stops after 1000 bytes for 120000 ms. The client's low-speed rule ends the transfer
// long before that, so the stop that follows comes while the configured pause is far from over.
TEST_F(VendorSimFaultTest, StallHoldsTheBodyAndStopStillEndsTheSimulator) {
    Request r;
    r.low_speed_limit = 1;  // less than one byte per second for two seconds: give up
    r.low_speed_time = 2;
    Reply got = Send(sim_.Url("/p/stall"), r);
    EXPECT_EQ(got.rc, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(SameBytes(got.body, whole_.substr(0, 1000)));
    // The pause is cut short by the stop: the simulator ends on SIGTERM, it is not killed.
    sim_.Stop();
    // Meaningful after Stop, when the process has ended.
    EXPECT_EQ(sim_.exit_code(), 0);
}

// At 20000 bytes per second the 200000 bytes would need about ten seconds. A client that demands
// 200000 bytes per second over one second gives up early, which proves the limit without waiting
// for the whole file.
TEST_F(VendorSimFaultTest, RateLimitKeepsTheTransferSlow) {
    Request r;
    r.low_speed_limit = 200000;  // ten times the configured rate
    r.low_speed_time = 1;
    Reply slow = Send(sim_.Url("/p/slow"), r);
    EXPECT_EQ(slow.rc, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(slow.body.size(), 200000u);
    // How much arrives before the cut-off varies, so the part received is compared with the same
    // number of bytes from /p/fast, which has the same size and seed.
    EXPECT_TRUE(SameBytes(slow.body, Send(sim_.Url("/p/fast")).body.substr(0, slow.body.size())));
    // The same demand against the unlimited package is the counter-check: it shows that the
    // time-out above came from the rate limit and not from a client setting that is too strict.
    Reply fast = Send(sim_.Url("/p/fast"), r);
    EXPECT_EQ(fast.rc, CURLE_OK);
    EXPECT_EQ(fast.body.size(), 200000u);
}

// Four configured redirects make four hops. Hop n lives at /redirect/n followed by the package
// path, and the package itself is served at the last one, on listener b. An entry without a status
// answers 302.
TEST_F(VendorSimTest, RedirectChainUsesEveryLocationForm) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0},{"name":"b","address":"127.0.0.2","port":0}],
        "packages":[{"path":"/pkgs/r","size":4000,"seed":3,"faults":{"redirects":[
          {"kind":"absolute"},{"kind":"relative","status":301},{"kind":"host_relative","status":307},
          {"kind":"other_listener","listener":"b"}]}}]})"))
        << sim.error();
    const std::string a = sim.Listener("a").url, b = sim.Listener("b").url;
    struct Hop {
        std::string url;
        long status;
        // The relative form resolves against the folder of the current URL: from
        // /redirect/1/pkgs/r three steps up lead to the root, and from there to
        // /redirect/2/pkgs/r.
        std::string location;
    } hops[] = {
        {a + "/pkgs/r", 302, a + "/redirect/1/pkgs/r"},
        {a + "/redirect/1/pkgs/r", 301, "../../../redirect/2/pkgs/r"},
        {a + "/redirect/2/pkgs/r", 307, "/redirect/3/pkgs/r"},
        {a + "/redirect/3/pkgs/r", 302, b + "/redirect/4/pkgs/r"},
        {b + "/redirect/4/pkgs/r", 200, ""},
    };
    for (const Hop& h : hops) {
        SCOPED_TRACE(h.url);
        // Sent without follow, so the redirect answer itself is examined instead of its target.
        Reply got = Send(h.url);
        EXPECT_EQ(got.status, h.status);
        EXPECT_EQ(got.Header("Location"), h.location);
    }
    Request follow;
    follow.follow = true;
    Reply got = Send(a + "/pkgs/r", follow);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(Md5Hex(got.body), sim.Package("/pkgs/r").md5);
    // The final address shows that the client really went through the chain and ended on the other
    // listener.
    EXPECT_EQ(got.effective_url, b + "/redirect/4/pkgs/r");
    // A request for a hop of an unknown package is not found.
    EXPECT_EQ(Send(a + "/redirect/1/pkgs/none").status, 404);
}

// ---- runtime description ----------------------------------------------------------------------

TEST_F(VendorSimTest, DefaultRuntimeDescriptionInBothForms) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    const orb::test::SimPackage pkg = sim.Package(kSample);
    // Both addresses must yield the same description: one looks like a static file next to the
    // package, the other is a service that selects by query. They are journalled under different
    // endpoint names.
    struct Case {
        std::string url;
        const char* endpoint;
    } cases[] = {
        // Url_Down up to its last "/" + "/xml/" + AppID + "_" + Channel + ".xml"
        {sim.Url("/packages/xml/kvsample_web.xml"), "runtime_static"},
        {sim.Url("/rest/v2/downloader/runtime/?client_sign=abc123&product_id=1234&orb=1.0.0&platform=win_x64"),
         "runtime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Reply got = Send(c.url);
        ASSERT_EQ(got.status, 200);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(got.body.c_str()));
        // A missing element gives a null pugixml node whose child() is again null, so the chain
        // needs no checks in between and one ASSERT covers all three levels.
        pugi::xml_node runtime = doc.child("kvrp").child("downloader").child("runtime");
        ASSERT_TRUE(runtime);
        EXPECT_EQ(std::string(runtime.child_value("download_url")), sim.Url(kSample));
        EXPECT_EQ(std::string(runtime.child_value("md5")), pkg.md5);
        EXPECT_EQ(std::string(runtime.child_value("md5_64")), pkg.md5);
        EXPECT_EQ(std::string(runtime.child_value("filesize")), std::to_string(pkg.size));
        EXPECT_EQ(std::string(runtime.child_value("version")), "1.0.0");
        EXPECT_EQ(std::string(runtime.child_value("languages")), "English,Deutsch,Français,Español");
        EXPECT_EQ(sim.Journal(c.endpoint).size(), 1u);
    }
    auto service = sim.Journal("runtime");
    // Query parameters of the service are available as fields of the journal entry.
    EXPECT_EQ(service[0].Field("client_sign"), "abc123");
    EXPECT_EQ(service[0].Field("platform"), "win_x64");
    // Unknown products and files: not found.
    EXPECT_EQ(Send(sim.Url("/rest/v2/downloader/runtime/?client_sign=x&product_id=99&orb=1&platform=win_x64")).status,
              404);
    EXPECT_EQ(Send(sim.Url("/packages/xml/other_web.xml")).status, 404);
}

TEST_F(VendorSimTest, ConfiguredRuntimeDescriptions) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0},{"name":"b","address":"127.0.0.2","port":0}],
      "runtimes":[
        {"product_id":"55","platform":"win_x86","runtime":{"version":"5.0 <x86> & more"}},
        {"product_id":"55","platform":"win_x64","runtime":{"version":"5.0-64","Url_Jump":"${base:b}/jump"},
         "bind":[{"ProductID":"77","Url_Down":"${base}/dep","ForceInstall":"false"},{"ProductID":"78"}]},
        {"product_id":"56","appid":"app_x","channel":"ch","xml":"<kvrp><downloader><bind/></downloader></kvrp>"}
      ]})"))
        << sim.error();
    auto fetch = [&](const std::string& query) {
        pugi::xml_document doc;
        Reply got = Send(sim.Url("/rest/v2/downloader/runtime/?" + query));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and the lambda
        // returns a document.
        EXPECT_EQ(got.status, 200) << query;
        doc.load_string(got.body.c_str());
        return doc;
    };
    pugi::xml_document x86 = fetch("client_sign=s&product_id=55&orb=1&platform=win_x86");
    // The configured version holds "<", ">" and "&". Reading it back unchanged shows that the
    // simulator escapes such text. This entry and the next share a product id and are told apart
    // by platform.
    EXPECT_EQ(std::string(x86.child("kvrp").child("downloader").child("runtime").child_value("version")),
              "5.0 <x86> & more");
    pugi::xml_document x64 = fetch("client_sign=s&product_id=55&orb=1&platform=win_x64");
    // Nodes are handles into their document, so x64 has to stay alive while downloader and item
    // are in use.
    pugi::xml_node downloader = x64.child("kvrp").child("downloader");
    // Ports are unknown when the configuration is written, so it uses placeholders: "${base:b}"
    // becomes the address of listener b, and the plain "${base}" checked below that of listener a,
    // which was asked.
    EXPECT_EQ(std::string(downloader.child("runtime").child_value("Url_Jump")), sim.Url("/jump", "b"));
    // bind follows runtime, items in configured order.
    EXPECT_EQ(std::string(downloader.first_child().name()), "runtime");
    pugi::xml_node item = downloader.child("bind").child("item");
    EXPECT_EQ(std::string(item.child_value("ProductID")), "77");
    EXPECT_EQ(std::string(item.child_value("Url_Down")), sim.Url("/dep"));
    EXPECT_EQ(std::string(item.next_sibling("item").child_value("ProductID")), "78");
    // A whole document, static form; an appid with "_" in it still matches.
    Reply doc = Send(sim.Url("/some/folder/xml/app_x_ch.xml"));
    // The file name joins appid and channel with "_". For app_x_ch a split at the first "_" would
    // look for "app" and "x_ch" and miss the entry.
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.body, "<kvrp><downloader><bind/></downloader></kvrp>");
}

// ---- web API ----------------------------------------------------------------------------------

constexpr const char* kKey = "5b1e0c7d9a2f4e6b8c3d1a0f.demo";
// Together with kKey, the pair the simulator accepts when the configuration names no credentials.
// The token test expects code 0 for it and 40101 when either half is changed.
constexpr const char* kSecret = "LoopbackSimulatorSecret01234567890";

// The defaults make an acceptable request, so a case changes just the part it is about. With an
// empty sn the X-Client-Sn line has no value, and libcurl then leaves the header out altogether.
std::vector<std::string> TokenHeaders(const std::string& key = kKey, const std::string& sn = "sign1") {
    return {"X-Client-Type: 1", "Content-Type: application/json", "X-App-Key: " + key, "X-Client-Sn: " + sn,
            "X-Prod-Id: 58159", "X-Prod-Ver: 1.0.0.1"};
}

// The secret is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string TokenBody(const std::string& secret = kSecret) {
    return "{\"grant_type\":\"client_credentials\",\"app_secret\":\"" + secret + "\"}";
}

// "code" of a JSON answer; -1 when there is none.
long long Code(const std::string& answer) {
    // Plain text search for the first "code" member, with no space before the colon. The 7 is the
    // length of the searched text, so for "code":40101 the number starts right behind it and atoll
    // stops at the first character that is not a digit.
    auto at = answer.find("\"code\":");
    return at == std::string::npos ? -1 : std::atoll(answer.c_str() + at + 7);
}

// Finds a member whose value is a string; numbers, objects and missing members give "". The 4
// counts the two quotes around the key, the colon and the opening quote. The value ends at the
// next quote, so escaped quotes inside a value are not supported.
std::string Member(const std::string& answer, const std::string& key) {
    auto at = answer.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return answer.substr(at, answer.find('"', at) - at);
}

// Uses the real token endpoint, which adds an entry to the "token" journal. A refused request
// yields "", so a caller that needs a token should check for that.
std::string GetToken(const VendorSim& sim, const std::string& listener = "a") {
    return Member(Post(sim.Url("/v3/user/client/token", listener), TokenBody(), TokenHeaders()).body, "access_token");
}

TEST_F(VendorSimTest, TokenRequestChecksKeySecretAndClientHeaders) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    // The journal checks after the loop use row numbers, so new rows belong at the end.
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string body;
        long status;
        long long code;
    } cases[] = {
        {"good", TokenHeaders(), TokenBody(), 200, 0},
        {"wrong key", TokenHeaders("0000.demo"), TokenBody(), 401, 40101},
        {"wrong secret", TokenHeaders(), TokenBody("nope"), 401, 40101},
        {"wrong grant", TokenHeaders(), "{\"grant_type\":\"password\",\"app_secret\":\"" + std::string(kSecret) + "\"}",
         401, 40101},
        {"no client sign", TokenHeaders(kKey, ""), TokenBody(), 400, 40002},
        {"not json", TokenHeaders(), "grant_type=client_credentials", 400, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply got = Post(sim.Url("/v3/user/client/token"), c.body, c.headers);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(Code(got.body), c.code);
        // A token must be present exactly when the code is 0; a refusal must not hand one out.
        EXPECT_EQ(Member(got.body, "access_token").empty(), c.code != 0);
    }
    auto hits = sim.Journal("token");
    // Refused requests are journalled as well, even the one whose body is not JSON.
    ASSERT_EQ(hits.size(), std::size(cases));
    EXPECT_EQ(hits[0].Field("app_key_ok"), "true");
    EXPECT_EQ(hits[0].Header("X-Prod-Id"), "58159");
    // Members of a JSON body appear as fields under the prefix "json."; nested ones are reached
    // with further dots.
    EXPECT_EQ(hits[0].Field("json.grant_type"), "client_credentials");
    EXPECT_EQ(hits[1].Field("app_key_ok"), "false");
}

TEST_F(VendorSimTest, ProductSeriesNeedsAnIssuedToken) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    const std::string token = GetToken(sim);
    ASSERT_FALSE(token.empty());
    // product_id is a number here. The last row sends the same id as text and must be refused, so
    // the type is checked and not just the value.
    const std::string good = "{\"product_id\":1234, \"client_sign\":\"sign1\"}";
    struct Case {
        const char* name;
        std::string auth;
        std::string body;
        long status;
        long long code;
    } cases[] = {
        {"issued token", "Authorization: Bearer " + token, good, 200, 0},
        {"token from the other listener is as good", "Authorization: Bearer " + GetToken(sim, "b"), good, 200, 0},
        {"empty token", "Authorization: Bearer ", good, 401, 40100},
        {"unknown token", "Authorization: Bearer 0123", good, 401, 40100},
        {"product id as text", "Authorization: Bearer " + token, "{\"product_id\":\"1234\",\"client_sign\":\"s\"}", 400,
         40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The requests go to listener a, also the one with a token issued by b, which shows that
        // issued tokens are shared between the listeners.
        Reply got = Post(sim.Url("/v1/product/series"), c.body, {"Content-Type: application/json", c.auth});
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(Code(got.body), c.code);
    }
    auto hits = sim.Journal("series");
    ASSERT_EQ(hits.size(), std::size(cases));
    EXPECT_EQ(hits[0].Field("json.product_id"), "1234");
    EXPECT_EQ(hits[0].Field("json.client_sign"), "sign1");
    EXPECT_EQ(hits[2].Field("token_ok"), "false");
}

// A forced code changes the JSON answer while the HTTP status remains 200, so a client must read
// the body to see that a host failed. Listener a fails for its API as a whole, listener b for the
// ticket path alone.
TEST_F(VendorSimTest, ForcedCodesMakeOneHostFail) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0,"api_code":1},
        {"name":"b","address":"127.0.0.2","port":0,"api_codes":{"/v1/support/tickets":5}}]})"))
        << sim.error();
    Reply primary = Post(sim.Url("/v3/user/client/token"), TokenBody(), TokenHeaders());
    EXPECT_EQ(primary.status, 200);
    EXPECT_EQ(Code(primary.body), 1);
    EXPECT_EQ(Code(Post(sim.Url("/rest/v2/downloader/track?client_sign=s"), "{}").body), 1);
    Reply secondary = Post(sim.Url("/v3/user/client/token", "b"), TokenBody(), TokenHeaders());
    EXPECT_EQ(Code(secondary.body), 0);
    const std::string token = Member(secondary.body, "access_token");
    // The empty object lacks the contact details that a ticket needs, yet the forced 5 is
    // expected, so the forced code takes the place of the normal verdict.
    Reply ticket = Post(sim.Url("/v1/support/tickets", "b"), "{}",
                        {"Authorization: Bearer " + token, "Content-Type: application/json"});
    EXPECT_EQ(Code(ticket.body), 5);
    EXPECT_EQ(sim.Journal("token")[0].Field("forced_code"), "1");
}

TEST_F(VendorSimTest, UploadsAndTicket) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    const std::string token = GetToken(sim);
    const std::string auth = "Authorization: Bearer " + token;
    std::string log = "[INFO] 12 - line one\r\n[ERROR] 12 - line two\r\n";
    // The length is given because the text starts with a zero byte; without it the string would be
    // empty.
    std::string binary("\x00\x01\xff\xfe log", 8);
    WriteFile(sim.folder() + "/kvORB.log", log);
    WriteFile(sim.folder() + "/setup.log", binary);

    std::vector<std::string> attachments;
    for (const char* name : {"kvORB.log", "setup.log"}) {
        Request up;
        up.method = "POST";
        // No Content-Type here: libcurl has to write it itself, since it contains the boundary.
        up.headers = {auth};
        up.upload_file = sim.folder() + "/" + name;
        Reply got = Send(sim.Url("/v1/crm/ticket/file/upload"), up);
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(Code(got.body), 0);
        EXPECT_EQ(Member(got.body, "name"), name);
        auto data = got.body.find("\"data\":");
        ASSERT_NE(data, std::string::npos);
        // Cuts out the raw value of "data", which must be the last member: it starts 7 characters
        // after the match and ends before the final brace. In {"code":0,"data":{"id":"f1"}} the
        // match is at 10 and the last brace at 28, so 28 - 10 - 7 = 11 characters remain,
        // {"id":"f1"}. The ticket later sends this object back as an attachment.
        attachments.push_back(got.body.substr(data + 7, got.body.rfind('}') - data - 7));
    }
    auto uploads = sim.Journal("upload");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].Field("parts.0.name"), "file");
    EXPECT_EQ(uploads[0].Field("parts.0.filename"), "kvORB.log");
    // The text log is stored as it is, line ends included, whereas the second file is not valid
    // text and is journalled in Base64, with its size counted before encoding.
    EXPECT_EQ(uploads[0].Field("parts.0.content"), log);
    EXPECT_EQ(uploads[1].Field("parts.0.size"), "8");
    EXPECT_EQ(uploads[1].Field("parts.0.content_encoding"), "base64");

    Request no_token;
    no_token.method = "POST";
    no_token.upload_file = sim.folder() + "/kvORB.log";
    EXPECT_EQ(Send(sim.Url("/v1/crm/ticket/file/upload"), no_token).status, 401);

    // contact_member brings its own trailing comma, so passing "" leaves valid JSON in which just
    // that member is missing. attachment is the inside of the array, with several objects joined
    // by commas.
    auto ticket = [&](const std::string& contact_member, const std::string& attachment) {
        return "{\"title\":\"Install failed\",\"contents\":\"1007 / 2003\",\"contact_type\":\"email\"," +
               contact_member + "\"product_id\":1234,\"product_version\":\"1.0.0\",\"ticket_form_id\":48555767278724," +
               "\"attachment\":[" + attachment + "]}";
    };
    struct Case {
        const char* name;
        std::string body;
        long status;
        long long code;
    } cases[] = {
        {"two attachments", ticket("\"email\":\"a@b.test\",", attachments[0] + "," + attachments[1]), 200, 0},
        {"unknown attachment", ticket("\"email\":\"a@b.test\",", "{\"id\":\"f999\"}"), 400, 40003},
        {"contact member missing", ticket("", attachments[0]), 400, 40000},
        {"not json", "title=x", 400, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply got = Post(sim.Url("/v1/support/tickets"), c.body, {auth, "Content-Type: application/json"});
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(Code(got.body), c.code);
    }
    auto tickets = sim.Journal("ticket");
    ASSERT_EQ(tickets.size(), std::size(cases));
    EXPECT_EQ(tickets[0].Field("json.attachment.1.name"), "setup.log");
    // The id does not fit into 32 bits and must come back digit for digit, not rounded or in
    // exponent form.
    EXPECT_EQ(tickets[0].Field("json.ticket_form_id"), "48555767278724");
    EXPECT_EQ(tickets[2].Field("problem"), "contact member missing");
}

TEST_F(VendorSimTest, TrackReportAndTrackingId) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    const std::string report = "{\"product_id\":\"1234\",\"orbver\":\"204\",\"client_sign\":\"cs1\"}";
    Reply got = Post(sim.Url("/rest/v2/downloader/track?client_sign=cs1"), report, {"Content-Type: application/json"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(Code(got.body), 0);
    // A report that breaks off is refused but still journalled, hence two entries below.
    EXPECT_EQ(Post(sim.Url("/rest/v2/downloader/track?client_sign=cs1"), "{\"product_id\":").status, 400);
    auto tracks = sim.Journal("track");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].Field("json.orbver"), "204");
    EXPECT_EQ(tracks[0].Field("client_sign"), "cs1");
    // The sign is sent twice, in the query and in the report, and the simulator records that the
    // two agree.
    EXPECT_EQ(tracks[0].Field("client_sign_matches"), "true");
    EXPECT_EQ(tracks[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(tracks[0].body, report);

    struct Case {
        std::string path;
        std::string id;
        long long code;
    } cases[] = {
        {"/web//api/v1/prodweb/trk?pid=1234&os=Windows", "kvtrk-1234-sim", 0},  // base ending in "/"
        {"/api/v1/prodweb/trk?pid=1234&os=Windows", "kvtrk-1234-sim", 0},
        {"/api/v1/prodweb/trk?pid=4321&os=Windows", "", 40400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply id = Send(sim.Url(c.path));
        // An unknown product is reported with status 200 and an error code in the body, so the
        // status says nothing about success here.
        EXPECT_EQ(id.status, 200);
        EXPECT_EQ(Code(id.body), c.code);
        // What the client looks for: "code":0 and "data":"<id>"
        if (c.code == 0) {
            // Stricter than Code, which would also accept a space after the colon; a client that
            // searches for this exact text would not.
            EXPECT_NE(id.body.find("\"code\":0"), std::string::npos);
        }
        EXPECT_EQ(Member(id.body, "data"), c.id);
    }
    EXPECT_EQ(sim.Journal("trackid")[0].Field("os"), "Windows");
}

// ---- analytics intake -------------------------------------------------------------------------

TEST_F(VendorSimTest, AnalyticsBatchesAreDecoded) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0},
        {"name":"b","address":"127.0.0.2","port":0,"analytics_status":500}]})"))
        << sim.error();
    const std::string records =
        R"([{"type":"track","event":"downloader_startup","time":1700000000000,"distinct_id":"cs1",)"
        R"("properties":{"pid":1234,"plang":"ENG"}},{"type":"track","event":"pop_view","properties":{"page":"x"}}])";
    // Packed in the order JSON, gzip, Base64, percent encoding; the simulator undoes it from the
    // other end. The failing rows below each break another stage, so each must produce its own
    // message.
    const std::string gz = "data_list=" + PercentEncode(Base64(Gzip(records))) + "&gzip=1";
    struct Case {
        const char* name;
        std::string listener;
        std::string body;
        long status;
        const char* error;  // "" = decoded
    } cases[] = {
        {"gzip batch", "a", gz, 200, ""},
        {"plain batch", "a", "data_list=" + PercentEncode(Base64(records)) + "&gzip=0", 200, ""},
        {"refusing host still decodes", "b", gz, 500, ""},
        {"no data_list", "a", "gzip=1", 400, "data_list missing"},
        {"not gzip", "a", "data_list=" + PercentEncode(Base64(records)) + "&gzip=1", 400,
         "data_list is not a gzip stream"},
        {"not Base64", "a", "data_list=%21%21%21%21&gzip=1", 400, "data_list is not Base64"},
        {"not an array", "a", "data_list=" + PercentEncode(Base64(Gzip("{}"))) + "&gzip=1", 400,
         "records are not a JSON array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply got = Post(sim.Url("/sa?project=UA_Orb_Web", c.listener), c.body,
                         {"Content-Type: application/x-www-form-urlencoded", "User-Agent: SensorsAnalytics CPP SDK 0.8"});
        EXPECT_EQ(got.status, c.status);
    }
    auto hits = sim.Journal("analytics");
    ASSERT_EQ(hits.size(), std::size(cases));
    // Entries and rows run in parallel because the requests were sent in table order.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The listener that answers 500 must have an empty error too: its refusal is configured
        // and says nothing about the batch.
        EXPECT_EQ(hits[i].Field("error"), cases[i].error);
        EXPECT_EQ(hits[i].Field("project"), "UA_Orb_Web");
        if (*cases[i].error == 0) {
            EXPECT_EQ(hits[i].Field("count"), "2");
            EXPECT_EQ(hits[i].Field("records.0.event"), "downloader_startup");
            EXPECT_EQ(hits[i].Field("records.0.properties.pid"), "1234");
            EXPECT_EQ(hits[i].Field("records.1.properties.page"), "x");
        }
    }
    EXPECT_EQ(hits[0].Header("User-Agent"), "SensorsAnalytics CPP SDK 0.8");
}

// ---- HTTP DNS over TLS ------------------------------------------------------------------------

TEST_F(VendorSimTest, HttpDnsAnswersSignedQueriesOverTls) {
    VendorSim sim;
    // Done before Start, which loads the files. Both addresses are passed because libcurl compares
    // the host in the URL with the certificate, and the two TLS listeners use different ones.
    orb::test::TestCertificates certs = orb::test::MakeTestCertificates(sim.folder(), {"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(sim.Start(R"({"listeners":[
        {"name":"dns","address":"127.0.0.1","port":0,"tls":{"cert":")" + certs.server_cert_path + R"(","key":")" +
                          certs.server_key_path + R"("}},
        {"name":"down","address":"127.0.0.2","port":0,"resolve_status":503,
         "tls":{"cert":"server.pem","key":"server.key"}},
        {"name":"plain","port":0}],
      "httpdns":{"account_id":"100001","access_key_id":"simkey01","secret":"simsecret01",
                 "hosts":{"dl.kestrelvane.test":["127.0.0.2","127.0.0.3"]}}})"))
        << sim.error();
    ASSERT_TRUE(sim.Listener("dns").tls);
    ASSERT_EQ(sim.Listener("dns").url.rfind("https://", 0), 0u);
    // The signed time must be close to the simulator's clock, so it is taken at run time and
    // shared by the rows.
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    auto query = [](const std::string& uid, const std::string& ak, const std::string& name, const std::string& ts,
                    const std::string& secret, bool is_short = true) {
        // The signature is the SHA-256 of account, secret, time, host name and key id, joined in
        // this order without separators. The secret goes into the hash but not into the URL, and
        // changing the order would give InvalidSignature.
        std::string key = Sha256Hex(uid + secret + ts + name + ak);
        return std::string("/resolve?type=1") + (is_short ? "&short=1" : "") + "&uid=" + uid + "&ak=" + ak +
               "&name=" + name + "&ts=" + ts + "&key=" + key;
    };
    // One hour in the past. The query is signed with this same time, so its signature is correct
    // and the refusal is due to age alone.
    const std::string stale = std::to_string(static_cast<long long>(std::time(nullptr)) - 3600);
    struct Case {
        const char* name;
        std::string path;
        long status;
        std::string body;
    } cases[] = {
        {"known host", query("100001", "simkey01", "dl.kestrelvane.test", now, "simsecret01"), 200,
         R"(["127.0.0.2","127.0.0.3"])"},
        {"unknown host", query("100001", "simkey01", "other.test", now, "simsecret01"), 200, "[]"},
        {"long form", query("100001", "simkey01", "dl.kestrelvane.test", now, "simsecret01", false), 200,
         R"({"host":"dl.kestrelvane.test","ips":["127.0.0.2","127.0.0.3"],"ttl":60})"},
        {"wrong secret", query("100001", "simkey01", "dl.kestrelvane.test", now, "guess"), 403,
         R"({"code":"InvalidSignature"})"},
        {"wrong account", query("100002", "simkey01", "dl.kestrelvane.test", now, "simsecret01"), 403,
         R"({"code":"InvalidAccount"})"},
        {"stale time", query("100001", "simkey01", "dl.kestrelvane.test", stale, "simsecret01"), 403,
         R"({"code":"RequestExpired"})"},
    };
    Request tls;
    tls.ca_file = certs.ca_cert_path;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply got = Send(sim.Url(c.path, "dns"), tls);
        ASSERT_EQ(got.rc, CURLE_OK);
        EXPECT_EQ(got.status, c.status);
        EXPECT_TRUE(SameBytes(got.body, c.body));
    }
    auto hits = sim.Journal("resolve");
    // Counted before the extra requests further down, which would add entries.
    ASSERT_EQ(hits.size(), std::size(cases));
    EXPECT_EQ(hits[0].Field("signature_ok"), "true");
    EXPECT_EQ(hits[0].Param("name"), "dl.kestrelvane.test");
    // Row 3 is "wrong secret".
    EXPECT_EQ(hits[3].Field("signature_ok"), "false");

    const std::string good = query("100001", "simkey01", "dl.kestrelvane.test", now, "simsecret01");
    // The service's certificate is the configured one: without the test CA the peer does not verify.
    EXPECT_EQ(Send(sim.Url(good, "dns")).rc, CURLE_PEER_FAILED_VERIFICATION);
    // A resolver that is down; and no HTTP DNS on a plain listener.
    Reply down = Send(sim.Url(good, "down"), tls);
    EXPECT_EQ(down.status, 503);
    EXPECT_TRUE(down.body.empty());
    EXPECT_EQ(Send(sim.Url(good, "plain")).status, 404);
}

// ---- journal and configuration ----------------------------------------------------------------

TEST_F(VendorSimTest, JournalKeepsBinaryBodiesAndUnknownRequests) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    // Seven bytes with a zero and a line end in the middle, given with their length so that the
    // string does not stop at the zero.
    std::string binary("\x1f\x8b\x00\xff\r\n\x7f", 7);
    Reply got = Post(sim.Url("/nowhere?x=1&y=a%20b"), binary, {"Content-Type: application/octet-stream"});
    EXPECT_EQ(got.status, 404);
    Request del;
    del.method = "DELETE";
    // The path exists for POST, but with another method it counts as unknown.
    EXPECT_EQ(Send(sim.Url("/v1/support/tickets"), del).status, 404);
    auto hits = sim.Journal("unknown");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].method, "POST");
    EXPECT_EQ(hits[0].path, "/nowhere");
    // The query is kept as it was sent, while Param gives the decoded value, so "a%20b" is read as
    // "a b".
    EXPECT_EQ(hits[0].query, "x=1&y=a%20b");
    EXPECT_EQ(hits[0].Param("y"), "a b");
    EXPECT_EQ(hits[0].body, binary);
    EXPECT_EQ(hits[0].status, 404);
    EXPECT_EQ(hits[1].method, "DELETE");
    // Pages the sample product description links to are there.
    EXPECT_EQ(Send(sim.Url("/legal/privacy.html")).status, 200);
}

TEST_F(VendorSimTest, PagesAnswerTheirConfiguredStatus) {
    VendorSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    EXPECT_EQ(Send(sim.Url("/web/banner.html?_t=1")).status, 200);
    EXPECT_EQ(Send(sim.Url("/web/banner-broken.html")).status, 503);
    EXPECT_NE(Send(sim.Url("/legal/license.html")).body.find("id=\"privacy\""), std::string::npos);

    // Starts the same object a second time with another configuration; URLs have to be built anew
    // because the port may have changed.
    ASSERT_TRUE(sim.Start(R"({"listeners": [{"name": "a", "port": 0}],)"
                          R"("pages": [{"path": "/gone", "body": "${base}", "status": 410}]})"))
        << sim.error();
    Reply gone = Send(sim.Url("/gone"));
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.body, sim.Listener("a").url);
    // back() takes the newest entry, so the check does not depend on how many came before it.
    EXPECT_EQ(sim.Journal("page").back().status, 410);
}

// Unknown sections and members are errors on purpose: a misspelled fault that was silently ignored
// would leave a package without the fault its test is about.
TEST_F(VendorSimTest, BadConfigurationsAreRefused) {
    struct Case {
        const char* name;
        std::string config;
        // A part of the expected message. In the two JSON rows the column is the one after the
        // offending character: the "l" of {listeners is column 2 and 3 is reported, and the brace
        // after the comma in the third line is column 16 and 17 is reported.
        const char* message;
    } cases[] = {
        {"not json", "{listeners", "not valid JSON: error at line 1, column 3"},
        {"json error position", "{\n  \"listeners\": [\n    {\"port\": 0,}\n  ]\n}",
         "not valid JSON: error at line 3, column 17"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"misspelled section", R"({"pakages": []})", "unknown section \"pakages\""},
        {"misspelled fault", R"({"packages": [{"path": "/p", "size": 1, "faults": {"rate": 10}}]})",
         "packages[0].faults: unknown member \"rate\""},
        {"misspelled listener member", R"({"listeners": [{"name": "a", "adress": "127.0.0.1"}]})",
         "listeners[0]: unknown member \"adress\""},
        {"misspelled product member", R"({"product": {"title": "x"}})", "product: unknown member \"title\""},
        {"package path", R"({"packages":[{"path":"p","size":1}]})", "must start with /"},
        {"redirect kind", R"({"packages":[{"path":"/p","size":1,"faults":{"redirects":[{"kind":"loop"}]}}]})",
         "unknown redirect kind"},
        {"missing file", R"({"packages":[{"path":"/p","file":"absent.bin"}]})", "cannot read"},
        {"missing runtime file", R"({"runtimes":[{"product_id":"1","xml_file":"absent.xml"}]})",
         "cannot read xml_file absent.xml"},
        {"bad certificate", R"({"listeners":[{"port":0,"tls":{"cert":"none.pem","key":"none.key"}}]})",
         "does not load"},
        {"same name twice", R"({"listeners":[{"name":"a","port":0},{"name":"a","port":0}]})", "used twice"},
        {"address not local", R"({"listeners":[{"address":"192.0.2.1","port":0}]})", "cannot listen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorSim sim;
        EXPECT_FALSE(sim.Start(c.config));
        EXPECT_NE(sim.error().find(c.message), std::string::npos) << sim.error();
        // A refused configuration must not leave a process behind.
        EXPECT_FALSE(sim.running());
    }
}

// ---- what the simulator says about a configuration it cannot use ------------------------------

TEST_F(VendorSimTest, APortInUseIsRefused) {
    // Must stay alive until the second simulator has run, since it is what keeps the port
    // occupied.
    orb::test::VendorSim first;
    ASSERT_TRUE(first.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}]})")) << first.error();
    const std::string url = first.Url("");
    const std::string port = url.substr(url.rfind(':') + 1, url.find('/', 7) - url.rfind(':') - 1);
    // Run as a plain tool and not through VendorSim, to see its exit code and its error output.
    const auto second = orb::test::RunTool({ORB_TOOL_ORB_VENDOR_SIM, "--listen", "127.0.0.1:" + port}, tree_.root());
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + port + " (is the port in use"), std::string::npos) << second.err;
}

TEST_F(VendorSimTest, LegalPagesNameTheConfiguredProduct) {
    // Two sources for the product name are compared: a product section, and a runtime entry when
    // there is no such section.
    orb::test::VendorSim named, from_runtime;
    ASSERT_TRUE(named.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                            R"("product":{"brand":"Ravenmoor","name":"Ravenmoor <Atlas>"}})"))
        << named.error();
    // The configured name contains "<" and ">", which must arrive escaped or a browser would take
    // them for a tag. This page and the user agreement use the full name, the privacy policy the
    // brand.
    EXPECT_NE(Send(named.Url("/legal/license.html")).body.find("Ravenmoor &lt;Atlas&gt; licence agreement"), std::string::npos);
    EXPECT_NE(Send(named.Url("/legal/privacy.html")).body.find("Ravenmoor privacy policy"), std::string::npos);
    EXPECT_NE(Send(named.Url("/legal/eula.html")).body.find("Ravenmoor &lt;Atlas&gt; user agreement"), std::string::npos);
    // The sample product's name must not show through once another product is configured.
    EXPECT_EQ(Send(named.Url("/legal/eula.html")).body.find("Kestrelvane"), std::string::npos);

    ASSERT_TRUE(from_runtime.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                                   R"("runtimes":[{"product_id":"77","runtime":{"name":"Tevnook","version":"1"}}]})"))
        << from_runtime.error();
    // With no product section, the name comes from the configured runtime description.
    EXPECT_NE(Send(from_runtime.Url("/web/thanks.html")).body.find("Tevnook is installed."), std::string::npos);
}

}  // namespace
