/*
 * Answers requests for package paths and their redirect hops, applying the configured faults.
 * ServePackage finds the package, then goes through redirects, early error answers and the range
 * in a fixed order; the first that applies ends the request. For a real download it journals the
 * record and leaves a BodyPlan with the response. The server then calls the plan's Step
 * repeatedly, after ServePackage has returned, to send, pace, stall or break the body.
 */
#include "tools/orb-vendor-sim/package_service.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include "tools/orb-vendor-sim/codec.h"
#include "tools/orb-vendor-sim/sim_state.h"

namespace orb::vendorsim {
namespace {

constexpr const char* kRedirectPrefix = "/redirect/";

// The whole text must be digits: "12x", a sign, a space or a number beyond 64 bits all give false.
bool ParseUnsigned(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

// One range of "bytes=…" against size; false when the header is not one readable range.
bool ParseRange(const std::string& header, std::uint64_t size, std::uint64_t& from, std::uint64_t& to,
                bool& unsatisfiable) {
    // A false result makes the caller send the whole file with 200, while true with unsatisfiable
    // set leads to 416. The bounds from and to are inclusive and are set only when a range can be
    // served.
    unsatisfiable = false;
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0) return false;
    std::string ranges = header.substr(prefix.size());
    if (ranges.find(',') != std::string::npos) return false;
    auto dash = ranges.find('-');
    if (dash == std::string::npos) return false;
    std::string a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {  // suffix: the last y bytes
        if (!ParseUnsigned(b, y)) return false;
        if (y == 0 || size == 0) {
            unsatisfiable = true;
            return true;
        }
        // With size 100, "-30" gives 70 to 99, and "-500" is longer than the file and gives 0 to
        // 99.
        from = size > y ? size - y : 0;
        to = size - 1;
        return true;
    }
    if (!ParseUnsigned(a, x)) return false;
    if (b.empty())
        y = size ? size - 1 : 0;
    else if (!ParseUnsigned(b, y) || y < x)
        return false;
    // With size 100, "100-" is unsatisfiable and "90-200" becomes 90 to 99. An empty file always
    // ends here, so size - 1 below cannot wrap around.
    if (x >= size) {
        unsatisfiable = true;
        return true;
    }
    from = x;
    to = std::min<std::uint64_t>(y, size - 1);
    return true;
}

// Builds the link to the next hop, which carries its number in the path, so the server keeps no
// redirect state per client. An empty result means the step names an unknown listener.
std::string RedirectLocation(const SimState& state, const BoundListener& self, const RedirectStep& step,
                             size_t next_hop, const std::string& package_path, const std::string& request_path) {
    std::string target = kRedirectPrefix + std::to_string(next_hop) + package_path;
    if (step.kind == "absolute") return self.BaseUrl() + target;
    if (step.kind == "host_relative") return target;
    if (step.kind == "other_listener") {
        const BoundListener* other = state.Listener(step.listener);
        return other ? other->BaseUrl() + target : "";
    }
    // Any other kind is treated as relative. "/packages/x" has two slashes and gets one "../",
    // which leads to the root and gives "../redirect/1/packages/x". Hop 1 itself has four slashes
    // and gets three.
    size_t folders = static_cast<size_t>(std::count(request_path.begin(), request_path.end(), '/'));
    std::string up;
    for (size_t i = 1; i < folders; ++i) up += "../";
    return up + target.substr(1);
}

// How the body of one answer goes out: which bytes, at what pace, where it pauses or breaks.
struct BodyPlan {
    // Offsets for drop and stall count body bytes of this answer, not positions in the file; -1
    // turns them off, and a rate of 0 means no pacing. Since written and stalled carry over
    // between calls, each answer needs a plan of its own.
    SimState* state = nullptr;
    const PackageContent* content = nullptr;
    std::uint64_t base = 0;
    std::uint64_t length = 0;
    std::uint64_t rate = 0;
    std::int64_t drop_after = -1;
    std::int64_t stall_after = -1;
    long long stall_ms = 0;
    std::uint64_t written = 0;
    bool stalled = false;
    std::chrono::steady_clock::time_point started{};
    std::vector<char> buffer;

    // Writes the next piece; false ends the answer by closing the connection.
    bool Step(httplib::DataSink& sink) {
        // The clock starts with the first piece. The stalled test belongs to the case stall_after
        // 0, where a pause comes before any byte is written.
        if (written == 0 && !stalled) started = std::chrono::steady_clock::now();
        // Ending before the announced length is what the client sees as a broken download. A
        // drop_after at or beyond the length has no effect, because the body is complete first.
        if (drop_after >= 0 && written >= static_cast<std::uint64_t>(drop_after)) return false;
        if (stall_after >= 0 && !stalled && written >= static_cast<std::uint64_t>(stall_after)) {
            stalled = true;
            if (!state->Pause(stall_ms)) return false;
        }
        std::uint64_t piece = std::min<std::uint64_t>(length - written, 16384);
        // Paced bodies go out in slices of a twentieth of a second: 100000 bytes per second gives
        // pieces of 5000. The minimum of 1 keeps rates below 20 moving.
        if (rate) piece = std::min<std::uint64_t>(piece, std::max<std::uint64_t>(1, rate / 20));
        // Pieces are cut to end exactly at the drop or stall point. Neither subtraction can wrap,
        // since the checks above have already handled a count that reached its limit.
        if (drop_after >= 0) piece = std::min<std::uint64_t>(piece, static_cast<std::uint64_t>(drop_after) - written);
        if (stall_after >= 0 && !stalled)
            piece = std::min<std::uint64_t>(piece, static_cast<std::uint64_t>(stall_after) - written);
        if (piece == 0) return true;
        buffer.resize(static_cast<size_t>(piece));
        if (!content->Read(base + written, buffer.size(), buffer.data())) return false;
        if (!sink.write(buffer.data(), buffer.size())) return false;
        written += piece;
        if (rate) {
            // The due time is computed from the start and the total written, so rounding to
            // milliseconds and slow writes do not add up. At 100000 bytes per second, 5000 bytes
            // are due after 50 ms.
            auto due = started + std::chrono::microseconds(static_cast<long long>(written * 1000000 / rate));
            auto now = std::chrono::steady_clock::now();
            if (due > now) {
                long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
                if (ms > 0 && !state->Pause(ms)) return false;
            }
        }
        // Unpaced bodies never reach Pause, so this check is what ends a long download at
        // shutdown.
        if (state->stopping()) return false;
        return true;
    }
};

}  // namespace

bool ServePackage(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    size_t hop = 0;
    if (path.rfind(kRedirectPrefix, 0) == 0) {
        // "/redirect/2/packages/x" gives hop 2 and path "/packages/x". Every false return comes
        // before a record is created, so nothing is journalled or leaked.
        std::string rest = path.substr(std::string(kRedirectPrefix).size());
        auto slash = rest.find('/');
        std::uint64_t n = 0;
        if (slash == std::string::npos || !ParseUnsigned(rest.substr(0, slash), n)) return false;
        hop = static_cast<size_t>(n);
        path = rest.substr(slash);
    }
    const PackageConfig* pkg = state.Package(path);
    if (!pkg) return false;
    const PackageContent& content = state.contents.at(path);
    static const PackageFaults kNone;
    // An empty listener set applies the faults everywhere. On a listener outside the set, default
    // faults are used instead, which spares every later step a test of its own.
    const bool active = pkg->faults.listeners.empty() || pkg->faults.listeners.count(self.name);
    const PackageFaults& f = active ? pkg->faults : kNone;

    // The library would cut the body to the Range header once more; this code answers ranges itself.
    const_cast<httplib::Request&>(req).ranges.clear();

    // From here on each return has to pass on both record and decoded, through Finish or through
    // the journal call near the end; otherwise they leak and the request goes unrecorded.
    cJSON* record = RequestRecord(req, self.name, hop ? "redirect" : "package");
    cJSON* decoded = cJSON_CreateObject();
    cJSON_AddStringToObject(decoded, "package", path.c_str());
    cJSON_AddNumberToObject(decoded, "hop", static_cast<double>(hop));

    // With two steps, the package path and hop 1 redirect, and hop 2 serves the file, as does any
    // higher number.
    if (hop < f.redirects.size()) {
        const RedirectStep& step = f.redirects[hop];
        std::string location = RedirectLocation(state, self, step, hop + 1, path, req.path);
        if (location.empty()) {
            cJSON_AddStringToObject(decoded, "error", "redirect target listener unknown");
            Finish(state, record, decoded, res, 500, "redirect target listener unknown\n", "text/plain");
            return true;
        }
        cJSON_AddStringToObject(decoded, "fault", "redirect");
        cJSON_AddStringToObject(decoded, "location", location.c_str());
        res.set_header("Location", location);
        Finish(state, record, decoded, res, step.status, "Moved\n", "text/plain");
        return true;
    }

    // Counted by path and before looking at the faults, so requests on listeners without active
    // faults also use up the fail_first allowance. With fail_first 2, counts 1 and 2 answer 503
    // and count 3 goes on.
    int count = state.CountRequest(path);
    cJSON_AddNumberToObject(decoded, "request_number", count);
    if (count <= f.fail_first) {
        cJSON_AddStringToObject(decoded, "fault", "fail_first");
        res.set_header("Retry-After", "1");
        Finish(state, record, decoded, res, 503, "Service Unavailable\n", "text/plain");
        return true;
    }
    if (!f.error_content_type.empty()) {
        cJSON_AddStringToObject(decoded, "fault", "error_content_type");
        Finish(state, record, decoded, res, 200,
               "<html><body><h1>Error</h1><p>The file is not available.</p></body></html>\n", f.error_content_type);
        return true;
    }

    std::uint64_t size = content.size();
    // Changes only the length announced and sent, not the MD5. Past the content's own size, Read
    // goes on with generated bytes, or with zeros once a file ends.
    if (auto it = pkg->size_by_listener.find(self.name); it != pkg->size_by_listener.end()) size = it->second;
    cJSON_AddNumberToObject(decoded, "size", static_cast<double>(size));
    res.set_header("Last-Modified", HttpDate(content.last_modified()));
    if (!f.ignore_range) res.set_header("Accept-Ranges", "bytes");

    int status = 200;
    std::uint64_t from = 0, length = size;
    std::string range = req.get_header_value("Range");
    // A range that ParseRange cannot use falls through with status 200, offset 0 and the full
    // length.
    if (!range.empty()) {
        cJSON_AddStringToObject(decoded, "range", range.c_str());
        std::uint64_t a = 0, b = 0;
        bool unsatisfiable = false;
        if (f.ignore_range) {
            cJSON_AddStringToObject(decoded, "fault", "ignore_range");
        } else if (ParseRange(range, size, a, b, unsatisfiable)) {
            if (unsatisfiable) {
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                Finish(state, record, decoded, res, 416, "", "text/plain");
                return true;
            }
            status = 206;
            from = a;
            // Both ends are inclusive: 90 to 99 is 10 bytes. The shift below alters only the
            // header, which then says 91-100, while the body still starts at 90.
            length = b - a + 1;
            std::uint64_t shift = f.wrong_content_range ? 1 : 0;
            if (shift) cJSON_AddStringToObject(decoded, "fault", "wrong_content_range");
            res.set_header("Content-Range", "bytes " + std::to_string(a + shift) + "-" + std::to_string(b + shift) +
                                                "/" + std::to_string(size));
        }
    }
    cJSON_AddNumberToObject(decoded, "offset", static_cast<double>(from));
    cJSON_AddNumberToObject(decoded, "length", static_cast<double>(length));

    const bool chunked = f.chunked && req.version == "HTTP/1.1";
    if (chunked) cJSON_AddStringToObject(decoded, "fault", "chunked");
    if (f.rate_limit) cJSON_AddNumberToObject(decoded, "rate_limit", static_cast<double>(f.rate_limit));
    if (f.drop_after >= 0) cJSON_AddNumberToObject(decoded, "drop_after", static_cast<double>(f.drop_after));
    if (f.stall_after >= 0) cJSON_AddNumberToObject(decoded, "stall_after", static_cast<double>(f.stall_after));

    // Does not go through Finish because the body is not ready yet. The line is written before the
    // first byte leaves, so offset and length tell what was planned, even if a drop cuts the
    // answer short. Write frees both objects.
    cJSON_AddNumberToObject(record, "status", status);
    cJSON_AddItemToObject(record, "decoded", decoded);
    state.journal.Write(record);
    res.status = status;

    // Shared because the callback outlives this function and std::function needs something it can
    // copy. The plan holds plain pointers to the state and the content, so both must stay in place
    // until the servers have stopped.
    auto plan = std::make_shared<BodyPlan>();
    plan->state = &state;
    plan->content = &content;
    plan->base = from;
    plan->length = length;
    plan->rate = f.rate_limit;
    plan->drop_after = f.drop_after;
    plan->stall_after = f.stall_after;
    plan->stall_ms = f.stall_ms;
    if (chunked) {
        res.set_chunked_content_provider(pkg->content_type, [plan](size_t, httplib::DataSink& sink) {
            // Without a length the client recognises the end only by the final chunk, which done()
            // sends. Testing this first also covers an empty body.
            if (plan->written >= plan->length) {
                sink.done();
                return true;
            }
            return plan->Step(sink);
        });
    } else if (length == 0) {
        // Nothing to stream, so the plan is dropped and stall, drop and rate have no effect.
        res.set_content("", pkg->content_type);
    } else {
        res.set_content_provider(static_cast<size_t>(length), pkg->content_type,
                                 [plan](size_t, size_t, httplib::DataSink& sink) { return plan->Step(sink); });
    }
    return true;
}

}  // namespace orb::vendorsim
