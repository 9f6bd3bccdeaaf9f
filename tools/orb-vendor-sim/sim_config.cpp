/*
 * Supplies the simulator's configuration: built-in defaults, and a JSON text laid over them.
 * LoadConfigFile reads a file and takes its folder as the base for relative names, then
 * ParseConfig checks the member names, reads each section and finally checks the listeners. Small
 * readers such as Text, Int and Bool turn an absent or wrongly typed member into a fallback, while
 * the section parsers report bad values through a bool and an error text. Placeholders such as
 * ${base} are stored unexpanded, since their values depend on the listener and the package
 * contents.
 */
#include "tools/orb-vendor-sim/sim_config.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tools/orb-vendor-sim/web_pages.h"

namespace orb::vendorsim {
namespace {

constexpr const char* kSamplePackage = "/packages/kestrelvane-sample-setup";

// Title and text go into the HTML unescaped, so they may carry markup and placeholders; the latter
// are filled in when the page is served.
std::string Page(const std::string& title, const std::string& text) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" +
           title + "</h1><p>" + text + "</p></body></html>\n";
}

// Number or text member as text; absent gives the fallback.
std::string Text(const cJSON* obj, const char* key, const std::string& fallback = "") {
    // cJSON's lookup and type tests accept null, so a missing parent object also ends in the
    // fallback. A member that is present but empty gives the empty text, not the fallback.
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (cJSON_IsString(v)) return v->valuestring;
    if (cJSON_IsNumber(v)) {
        double d = v->valuedouble;
        // Whole numbers print without a fraction, so an id written as 1234 reads as "1234" and not
        // "1234.000000". The bound lies just under 2 to the power 53, below which a double holds
        // each whole number exactly. Other numbers get six decimals: 1.5 becomes "1.500000".
        if (std::floor(d) == d && std::fabs(d) < 9.0e15) return std::to_string(static_cast<long long>(d));
        return std::to_string(d);
    }
    return fallback;
}

// Leaves out untouched when it returns false. A number written as text does not count: "port":
// "80" is treated as absent.
bool Number(const cJSON* obj, const char* key, double& out) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsNumber(v)) return false;
    out = v->valuedouble;
    return true;
}

std::int64_t Int(const cJSON* obj, const char* key, std::int64_t fallback) {
    double d = 0;
    // The cast drops the fraction, so 2.9 reads as 2.
    return Number(obj, key, d) ? static_cast<std::int64_t>(d) : fallback;
}

bool Bool(const cJSON* obj, const char* key, bool fallback) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    // Only JSON true and false count; 1 or "true" gives the fallback.
    if (cJSON_IsBool(v)) return cJSON_IsTrue(v);
    return fallback;
}

std::string Resolve(const std::string& base_folder, const std::string& name) {
    // An empty name stays empty, so that callers can still tell that no file was given. With base
    // conf, a.pem becomes conf/a.pem and /etc/a.pem stays as it is; without a base a relative name
    // is left to the working directory.
    if (name.empty() || name[0] == '/' || base_folder.empty()) return name;
    return base_folder + "/" + name;
}

// HTTP date ("Tue, 14 Nov 2023 22:13:20 GMT") to seconds since 1970; -1 when it does not read.
std::int64_t ParseHttpDate(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // strptime returns null on a mismatch, else the first character it did not read; anything left
    // after GMT makes the date invalid.
    if (!end || *end) return -1;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

// Keeps the members in the order written, duplicates included, because the XML is built in that
// order. Null, arrays and objects become empty text. A null obj gives an empty list.
FieldList Fields(const cJSON* obj) {
    FieldList out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, obj) {
        if (!item->string) continue;
        std::string value;
        if (cJSON_IsString(item))
            value = item->valuestring;
        else if (cJSON_IsNumber(item) || cJSON_IsBool(item)) {
            // Prints the value as JSON, so true becomes "true" and 1.5 stays "1.5", unlike in
            // Text. The buffer belongs to the caller and has to go back through cJSON_free.
            char* printed = cJSON_PrintUnformatted(item);
            value = printed ? printed : "";
            cJSON_free(printed);
        }
        out.emplace_back(item->string, value);
    }
    return out;
}

bool ParseListener(const cJSON* obj, const std::string& base, size_t index, ListenerConfig& l, std::string& error) {
    // The caller passes the number of listeners read so far, so unnamed ones are called l0, l1 and
    // so on by position.
    l.name = Text(obj, "name", "l" + std::to_string(index));
    l.address = Text(obj, "address", "127.0.0.1");
    l.port = static_cast<int>(Int(obj, "port", 0));
    if (l.port < 0 || l.port > 65535) {
        error = "listener " + l.name + ": bad port";
        return false;
    }
    const cJSON* tls = cJSON_GetObjectItemCaseSensitive(obj, "tls");
    if (cJSON_IsObject(tls)) {
        l.tls = true;
        l.cert_file = Resolve(base, Text(tls, "cert"));
        l.key_file = Resolve(base, Text(tls, "key"));
        // Works because Resolve keeps an empty name empty: a missing cert does not turn into the
        // base folder.
        if (l.cert_file.empty() || l.key_file.empty()) {
            error = "listener " + l.name + ": tls needs cert and key";
            return false;
        }
    }
    double code = 0;
    if (Number(obj, "api_code", code)) {
        // The flag records that a code was given, since an api_code of 0 could not otherwise be
        // told from an absent one.
        l.force_api_code = true;
        l.api_code = static_cast<int>(code);
    }
    const cJSON* codes = cJSON_GetObjectItemCaseSensitive(obj, "api_codes");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, codes) {
        // Entries whose value is not a number are skipped without an error.
        if (item->string && cJSON_IsNumber(item)) l.api_codes[item->string] = item->valueint;
    }
    l.analytics_status = static_cast<int>(Int(obj, "analytics_status", 0));
    l.resolve_status = static_cast<int>(Int(obj, "resolve_status", 0));
    return true;
}

// Error texts here do not name the package; ParsePackage puts its path in front.
bool ParseFaults(const cJSON* obj, PackageFaults& f, std::string& error) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(obj, "listeners")) {
        if (cJSON_IsString(item)) f.listeners.insert(item->valuestring);
    }
    f.rate_limit = static_cast<std::uint64_t>(Int(obj, "rate_limit", 0));
    // Absent is -1 here and for stall_after, which keeps 0 usable as a position of its own.
    f.drop_after = Int(obj, "drop_after", -1);
    f.ignore_range = Bool(obj, "ignore_range", false);
    f.wrong_content_range = Bool(obj, "wrong_content_range", false);
    f.chunked = Bool(obj, "chunked", false);
    f.fail_first = static_cast<int>(Int(obj, "fail_first", 0));
    f.stall_after = Int(obj, "stall_after", -1);
    f.stall_ms = static_cast<int>(Int(obj, "stall_ms", 0));
    f.error_content_type = Text(obj, "error_content_type");
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(obj, "redirects")) {
        RedirectStep step;
        // An empty step object is valid and means an absolute redirect with status 302.
        step.kind = Text(item, "kind", "absolute");
        step.listener = Text(item, "listener");
        step.status = static_cast<int>(Int(item, "status", 302));
        if (step.kind != "absolute" && step.kind != "relative" && step.kind != "host_relative" &&
            step.kind != "other_listener") {
            error = "unknown redirect kind " + step.kind;
            return false;
        }
        if (step.kind == "other_listener" && step.listener.empty()) {
            error = "redirect other_listener needs a listener";
            return false;
        }
        if (step.status < 300 || step.status > 399) {
            error = "redirect status must be 3xx";
            return false;
        }
        // Steps keep their configured order. A bad step ends the parse, so the steps before it are
        // already in the list when false is returned.
        f.redirects.push_back(step);
    }
    return true;
}

bool ParsePackage(const cJSON* obj, const std::string& base, PackageConfig& p, std::string& error) {
    p.path = Text(obj, "path");
    if (p.path.empty() || p.path[0] != '/') {
        error = "package path must start with /";
        return false;
    }
    p.file = Resolve(base, Text(obj, "file"));
    p.size = static_cast<std::uint64_t>(Int(obj, "size", 0));
    p.seed = static_cast<std::uint64_t>(Int(obj, "seed", 0));
    // The default is the value the struct already holds, so it is defined in one place only.
    p.content_type = Text(obj, "content_type", p.content_type);
    const cJSON* lm = cJSON_GetObjectItemCaseSensitive(obj, "last_modified");
    // Accepts seconds since 1970 as a number, or an HTTP date as text. Only the text form is
    // checked, and a date before 1970 fails there too, because its negative value looks like the
    // parse error.
    if (cJSON_IsNumber(lm)) p.last_modified = static_cast<std::int64_t>(lm->valuedouble);
    if (cJSON_IsString(lm)) {
        p.last_modified = ParseHttpDate(lm->valuestring);
        if (p.last_modified < 0) {
            error = "package " + p.path + ": last_modified does not read as an HTTP date";
            return false;
        }
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(obj, "size_by_listener")) {
        if (item->string && cJSON_IsNumber(item))
            p.size_by_listener[item->string] = static_cast<std::uint64_t>(item->valuedouble);
    }
    const cJSON* faults = cJSON_GetObjectItemCaseSensitive(obj, "faults");
    if (faults && !ParseFaults(faults, p.faults, error)) {
        error = "package " + p.path + ": " + error;
        return false;
    }
    return true;
}

bool ParseRuntime(const cJSON* obj, const std::string& base, RuntimeConfig& r, std::string& error) {
    r.product_id = Text(obj, "product_id");
    r.appid = Text(obj, "appid");
    r.channel = Text(obj, "channel");
    r.platform = Text(obj, "platform");
    r.xml = Text(obj, "xml");
    // A file replaces the inline xml member when both are given.
    if (const std::string file = Text(obj, "xml_file"); !file.empty()) {
        std::ifstream in(Resolve(base, file), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // An empty file is refused as well, because an empty xml member means that the document is
        // to be built from the fields.
        if (!in || text.str().empty()) {
            error = "runtime " + r.product_id + ": cannot read xml_file " + file;
            return false;
        }
        r.xml = text.str();
    }
    const cJSON* runtime = cJSON_GetObjectItemCaseSensitive(obj, "runtime");
    if (cJSON_IsObject(runtime)) {
        // Set even for an empty object, which still produces an empty runtime element.
        r.has_runtime = true;
        r.runtime = Fields(runtime);
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(obj, "bind")) {
        if (cJSON_IsObject(item)) r.bind.push_back(Fields(item));
    }
    return true;
}

}  // namespace

// A complete configuration that works without a file. ParseConfig replaces its lists as a whole
// but changes api, httpdns and product member by member, so values set here can survive a partial
// configuration.
SimConfig DefaultConfig() {
    SimConfig c;
    ListenerConfig a;
    a.name = "a";
    a.address = "127.0.0.1";
    a.port = 18480;
    // The second listener copies the first and keeps its port; the two can be bound together
    // because their addresses differ.
    ListenerConfig b = a;
    b.name = "b";
    b.address = "127.0.0.2";
    c.listeners = {a, b};

    PackageConfig p;
    p.path = kSamplePackage;
    // 4 shifted left by 20 bits is 4194304 bytes, or 4 MiB.
    p.size = 4u << 20;
    p.seed = 1234;
    c.packages.push_back(p);

    RuntimeConfig r;
    r.product_id = "1234";
    r.appid = "kvsample";
    r.channel = "web";
    r.has_runtime = true;
    // Expanded per request: a description fetched from listener b points to the package on b.
    const std::string pkg = std::string("${base}") + kSamplePackage;
    // The path inside the md5 and size placeholders must equal the package path, since Expand
    // looks the contents up by it. A path it does not find leaves the placeholder in the text.
    r.runtime = {
        {"name", "Kestrelvane Sample"},
        {"version", "1.0.0"},
        {"process_name", "kestrelvane-sample"},
        {"install_url", "${base}/web/thanks.html"},
        {"download_url", pkg},
        {"download_url_x64", pkg},
        {"banner_url", "${base}/web/banner.html"},
        {"md5", std::string("${md5:") + kSamplePackage + "}"},
        {"history_md5_32", ""},
        {"md5_64", std::string("${md5:") + kSamplePackage + "}"},
        {"history_md5_64", ""},
        {"filesize", std::string("${size:") + kSamplePackage + "}"},
        {"languages", "English,Deutsch,Français,Español"},
        {"install_error_url", "${base}/web/help.html"},
        {"user_agreement_url", "${base}/legal/eula.html"},
        {"privacy_agreement_url", "${base}/legal/privacy.html"},
    };
    c.runtimes.push_back(r);

    // The page with 503 is the only one that sets a status; the others take the default of
    // PageConfig.
    c.pages = {
        {"/legal/license.html", "text/html; charset=utf-8", LicencePage()},
        {"/legal/eula.html", "text/html; charset=utf-8", Page("User agreement", "${product} user agreement.")},
        {"/legal/privacy.html", "text/html; charset=utf-8", Page("Privacy policy", "${brand} privacy policy.")},
        {"/web/thanks.html", "text/html; charset=utf-8", Page("Thank you", "${product} is installed.")},
        {"/web/help.html", "text/html; charset=utf-8", Page("Help", "What to do when the install fails.")},
        {"/web/banner.html", "text/html; charset=utf-8", BannerPage()},
        {"/web/banner-broken.html", "text/html; charset=utf-8", Page("Unavailable", "Try again later."), 503},
        {"/web/offer.html", "text/html; charset=utf-8", Page("What's new", "${product} news.")},
    };

    // The demo values of resources/settings.xml, so that the demo installer talks to this service.
    c.api.app_key = "5b1e0c7d9a2f4e6b8c3d1a0f.demo";
    c.api.app_secret = "LoopbackSimulatorSecret01234567890";
    c.api.track_ids = {{"1234", "kvtrk-1234-sim"}};
    c.httpdns.account_id = "100001";
    c.httpdns.access_key_id = "simkey01";
    c.httpdns.secret = "simsecret01";
    // The addresses are those of the two listeners above, so a change to one belongs in both
    // places.
    c.httpdns.hosts = {{"dl.kestrelvane.test", {"127.0.0.1", "127.0.0.2"}}};
    return c;
}

namespace {

// Line and column (from 1) of a byte offset in a text.
std::string Position(const std::string& text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n')
            ++line, column = 1;
        else
            ++column;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The members each object of the configuration may have; "" names the top level.
const std::map<std::string, std::set<std::string>>& KnownMembers() {
    // Keyed by member name alone, wherever the member stands. A new member must be added here as
    // well as to its parser, or ParseConfig refuses files that use it. Objects without an entry,
    // such as runtime, bind, hosts and track_ids, may hold any names.
    static const std::map<std::string, std::set<std::string>> kKnown = {
        {"", {"listeners", "packages", "runtimes", "pages", "api", "httpdns", "product", "journal"}},
        {"listeners", {"name", "address", "port", "tls", "api_code", "api_codes", "analytics_status", "resolve_status"}},
        {"tls", {"cert", "key"}},
        {"packages", {"path", "file", "size", "seed", "content_type", "last_modified", "size_by_listener", "faults"}},
        {"faults", {"listeners", "rate_limit", "drop_after", "ignore_range", "wrong_content_range", "chunked",
                    "redirects", "fail_first", "stall_after", "stall_ms", "error_content_type"}},
        {"redirects", {"kind", "listener", "status"}},
        {"runtimes", {"product_id", "appid", "channel", "platform", "xml", "xml_file", "runtime", "bind"}},
        {"pages", {"path", "content_type", "body", "status"}},
        {"api", {"app_key", "app_secret", "token", "track_ids"}},
        {"httpdns", {"account_id", "access_key_id", "secret", "max_skew", "ttl", "hosts"}},
        {"product", {"brand", "name"}},
    };
    return kKnown;
}

// Empty when every member of obj (an object, or the objects of an array) is known, else the first
// unknown one with its place ("packages[0].faults: unknown member \"rate\"").
std::string UnknownMember(const cJSON* obj, const std::string& kind, const std::string& where) {
    const auto& known = KnownMembers();
    auto it = known.find(kind);
    // A kind that is not in the table ends the check here, which is what leaves free-form objects
    // unchecked.
    if (!obj || it == known.end()) return "";
    if (cJSON_IsArray(obj)) {
        int i = 0;
        const cJSON* element = nullptr;
        cJSON_ArrayForEach(element, obj) {
            // Elements are checked under the kind of their array. For a misspelt rate the place
            // grows from packages to packages[0] to packages[0].faults, and the first error
            // travels back up unchanged.
            if (std::string e = UnknownMember(element, kind, where + "[" + std::to_string(i++) + "]"); !e.empty()) return e;
        }
        return "";
    }
    if (!cJSON_IsObject(obj)) return "";
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, obj) {
        const std::string name = member->string ? member->string : "";
        if (!it->second.count(name))
            return (where.empty() ? std::string("unknown section \"") : where + ": unknown member \"") + name + "\"";
        // Members that are objects of a known kind have members of their own to check.
        if (std::string e = UnknownMember(member, name, where.empty() ? name : where + "." + name); !e.empty()) return e;
    }
    return "";
}

// The name the built-in pages give the product when the configuration has no product section.
std::string RuntimeName(const RuntimeConfig& r) {
    for (const auto& [k, v] : r.runtime)
        if (k == "name") return v;
    // Falls back to the first name element of a complete document. In <name>Ab</name> open is 0
    // and close is 8, so 2 characters are taken from position 6, the length of the opening tag. If
    // either tag is missing, the result is empty.
    const auto open = r.xml.find("<name>");
    const auto close = open == std::string::npos ? open : r.xml.find("</name>", open);
    return close == std::string::npos ? "" : r.xml.substr(open + 6, close - open - 6);
}

}  // namespace

// Expects c to hold starting values, since members absent from the text keep theirs. After a false
// return c may be partly overwritten and must not be used.
bool ParseConfig(const std::string& text, const std::string& base, SimConfig& c, std::string& error) {
    const char* end = nullptr;
    cJSON* root = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
    if (!root) {
        // On failure cJSON sets end to the place where parsing stopped, and the distance from the
        // start is the byte offset Position needs.
        const std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
        error = "configuration is not valid JSON: error at " + Position(text, at);
        return false;
    }
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        error = "configuration is not a JSON object";
        return false;
    }
    // Runs before anything is read, so a misspelt member is an error instead of silently giving a
    // default, and c is still unchanged at that point.
    if (std::string unknown = UnknownMember(root, "", ""); !unknown.empty()) {
        cJSON_Delete(root);
        error = "configuration: " + unknown;
        return false;
    }
    // A bad entry clears ok but reading goes on, so that root is freed in one place below. With
    // several bad entries, error holds the text of the last one.
    bool ok = true;
    const cJSON* item = nullptr;
    if (const cJSON* arr = cJSON_GetObjectItemCaseSensitive(root, "listeners"); cJSON_IsArray(arr)) {
        // A given list replaces the defaults entirely; even an empty array removes them.
        c.listeners.clear();
        cJSON_ArrayForEach(item, arr) {
            ListenerConfig l;
            if (!ParseListener(item, base, c.listeners.size(), l, error)) ok = false;
            c.listeners.push_back(l);
        }
    }
    if (const cJSON* arr = cJSON_GetObjectItemCaseSensitive(root, "packages"); cJSON_IsArray(arr)) {
        c.packages.clear();
        cJSON_ArrayForEach(item, arr) {
            PackageConfig p;
            if (!ParsePackage(item, base, p, error)) ok = false;
            c.packages.push_back(p);
        }
    }
    if (const cJSON* arr = cJSON_GetObjectItemCaseSensitive(root, "runtimes"); cJSON_IsArray(arr)) {
        c.runtimes.clear();
        cJSON_ArrayForEach(item, arr) {
            RuntimeConfig r;
            if (!ParseRuntime(item, base, r, error)) ok = false;
            c.runtimes.push_back(r);
        }
    }
    if (const cJSON* arr = cJSON_GetObjectItemCaseSensitive(root, "pages"); cJSON_IsArray(arr)) {
        c.pages.clear();
        cJSON_ArrayForEach(item, arr) {
            PageConfig page;
            page.path = Text(item, "path");
            page.content_type = Text(item, "content_type", page.content_type);
            page.body = Text(item, "body");
            // Goes through Text, so that both 503 and "503" are accepted. Text that is not a
            // number gives 0.
            page.status = std::atoi(Text(item, "status", "200").c_str());
            c.pages.push_back(page);
        }
    }
    if (const cJSON* api = cJSON_GetObjectItemCaseSensitive(root, "api"); cJSON_IsObject(api)) {
        c.api.app_key = Text(api, "app_key", c.api.app_key);
        c.api.app_secret = Text(api, "app_secret", c.api.app_secret);
        c.api.token = Text(api, "token", c.api.token);
        if (const cJSON* ids = cJSON_GetObjectItemCaseSensitive(api, "track_ids"); cJSON_IsObject(ids)) {
            c.api.track_ids.clear();
            // Fields turns ids written as numbers into text. A name given twice keeps its last
            // value.
            for (const auto& [k, v] : Fields(ids)) c.api.track_ids[k] = v;
        }
    }
    if (const cJSON* dns = cJSON_GetObjectItemCaseSensitive(root, "httpdns"); cJSON_IsObject(dns)) {
        c.httpdns.account_id = Text(dns, "account_id", c.httpdns.account_id);
        c.httpdns.access_key_id = Text(dns, "access_key_id", c.httpdns.access_key_id);
        c.httpdns.secret = Text(dns, "secret", c.httpdns.secret);
        c.httpdns.max_skew = static_cast<int>(Int(dns, "max_skew", c.httpdns.max_skew));
        c.httpdns.ttl = static_cast<int>(Int(dns, "ttl", c.httpdns.ttl));
        if (const cJSON* hosts = cJSON_GetObjectItemCaseSensitive(dns, "hosts"); cJSON_IsObject(hosts)) {
            c.httpdns.hosts.clear();
            cJSON_ArrayForEach(item, hosts) {
                if (!item->string) continue;
                // Creates the entry before any address is read, so a host with an empty list is
                // still in the map.
                std::vector<std::string>& list = c.httpdns.hosts[item->string];
                const cJSON* addr = nullptr;
                cJSON_ArrayForEach(addr, item) {
                    if (cJSON_IsString(addr)) list.emplace_back(addr->valuestring);
                }
            }
        }
    }
    const cJSON* product = cJSON_GetObjectItemCaseSensitive(root, "product");
    if (cJSON_IsObject(product)) {
        c.product.brand = Text(product, "brand", c.product.brand);
        c.product.name = Text(product, "name", c.product.name);
    } else if (!c.runtimes.empty() && !RuntimeName(c.runtimes.front()).empty()) {
        c.product.name = RuntimeName(c.runtimes.front());
    }
    // A journal name already in c is resolved too, so a relative default also lands in the base
    // folder.
    c.journal = Resolve(base, Text(root, "journal", c.journal));
    cJSON_Delete(root);
    if (ok && c.listeners.empty()) {
        error = "no listener configured";
        ok = false;
    }
    std::set<std::string> names;
    for (const ListenerConfig& l : c.listeners) {
        // Names must be unique because SimState::Listener returns the first match, which would
        // leave a second listener of that name out of reach. Testing ok first keeps an earlier
        // error text.
        if (ok && !names.insert(l.name).second) {
            error = "listener name used twice: " + l.name;
            ok = false;
        }
    }
    return ok;
}

bool LoadConfigFile(const std::string& path, SimConfig& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string base;
    // For conf/sim.json the base is conf; for a bare sim.json it stays empty and names are
    // relative to the working directory.
    if (auto slash = path.rfind('/'); slash != std::string::npos) base = path.substr(0, slash);
    // For /sim.json the part before the slash is empty, which Resolve would take as no base at
    // all; the root folder has to be named.
    if (base.empty() && !path.empty() && path[0] == '/') base = "/";
    return ParseConfig(ss.str(), base, config, error);
}

}  // namespace orb::vendorsim
