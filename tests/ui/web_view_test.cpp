// The WebKitGTK browser view behind the browser controls, in a real window under a private Xvfb
// display, with the vendor simulator serving the pages. Page scripts report what they saw by
// requesting "/report?<key>=<value>" from their own server; the simulator's journal is the
// record (those requests answer 404 and are journalled as "unknown").
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/env_scope.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/xvfb.h"
#include "ui/toolkit/gtk/web_context.h"
#include "ui/toolkit/gtk/web_runtime.h"
#include "ui/toolkit/gtk/web_view.h"
#include "ui/toolkit/message_loop.h"
#include "ui/web_browser_ex.h"
#include "ui/web_event_handler_ex.h"

namespace orb::ui {
namespace {

using test::JournalRecord;

// Shared by the test pages: report(key, value) asks the page's own server for /report?key=value.
constexpr const char* kReportJs =
    "function report(k, v) { var x = new XMLHttpRequest(); x.open('GET', '/report?' + k + '=' + "
    "encodeURIComponent(String(v))); x.send(); }\n";

// The script goes after the body, so elements such as the licence headings already exist when it
// runs. kReportJs comes first in the same script element, which lets each page script call
// report() straight away.
std::string Html(const std::string& body, const std::string& script) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + body + "<script>" + kReportJs +
           script + "</script></body></html>";
}

// A page that calls the bridge once with the message in its query (?m=...) and reports.
std::string CallPage() {
    // The match falls back to ['', ''], so a page opened without m sends an empty string instead
    // of throwing. The bridge answers through a promise: a resolved call is reported under
    // "reply", a rejected one under "refused", and the tests tell the two apart by key.
    return Html("<p>call</p>",
                "report('ext', typeof window.external.KVClientFunction + ',' + typeof window.external.KVClientLabel +"
                " ',' + typeof window.external.Other + ',' + typeof window.webkit);\n"
                "var m = decodeURIComponent((location.search.match(/[?&]m=([^&]*)/) || ['', ''])[1]);\n"
                "window.external.KVClientFunction(m).then(function (r) { report('reply', r); },"
                " function (e) { report('refused', e.message); });\n");
}

// Escapes the quote and the backslash, the two characters that would end or alter the JSON string:
// a"b becomes "a\"b". Pages are full of quoted attributes and script strings, so unescaped text
// would break the simulator's configuration.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Builds one entry of the "pages" list that StartSim joins with commas. The path must be the one
// later given to sim_.Url, without the query.
std::string Page(const std::string& path, const std::string& body, int status = 200) {
    return "{\"path\": " + JsonString(path) + ", \"body\": " + JsonString(body) + ", \"status\": " +
           std::to_string(status) + "}";
}

// Percent-encodes each byte that is not a letter or digit, so a whole JSON message survives as one
// query value: {" becomes %7B%22. Characters such as & and # must not stay bare, or the page's m
// would be cut short. decodeURIComponent in the page undoes it.
std::string Encode(const std::string& text) {
    std::string out;
    // The unsigned type matters twice: std::isalnum is undefined for negative values, and a
    // sign-extended byte would print more than two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// A loopback port nothing listens on (taken from the kernel, then let go).
int ClosedPort() {
    // The zeroed address asks for port 0, which makes the kernel choose a free one; getsockname
    // then tells which. The socket never listens, and once it is closed a connection to that port
    // is refused. The port is not reserved afterwards, so use it soon.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Records what the view told its control.
class Recorder : public CWebBrowserEventHandler {
public:
    // A failed subresource arrives here as well, with top_level false, so the flag is kept beside
    // the address for the tests to compare.
    void NavigateError(CWebBrowserUI*, const std::string& url, bool top_level) override {
        errors.push_back({url, top_level});
    }
    void DocumentComplete(CWebBrowserUI*, const std::string& url) override { completed.push_back(url); }
    bool ShowContextMenu(CWebBrowserUI*) override {
        // Counted before the answer is given, so a test can wait for the request itself whether or
        // not the menu is then shown. Returning true means the handler dealt with it and the
        // browser's own menu stays closed.
        ++menus;
        return handle_menu;
    }
    std::uint32_t GetHostInfoFlags(CWebBrowserUI*) override { return flags; }

    std::vector<std::pair<std::string, bool>> errors;
    std::vector<std::string> completed;
    int menus = 0;
    bool handle_menu = true;
    std::uint32_t flags = 0x24000F;
};

// Each test gets its own display, folder tree, simulator, window and view. Tests call StartSim
// first, because sim_.Url needs the running listeners, then navigate and wait on reports or on the
// recorder. Reports and recorder entries pile up through a test, so a second wait for the same
// thing has to compare counts.
class WebViewGtkTest : public ::testing::Test {
protected:
    // The order is fixed: the display must run before DISPLAY can name it, and the environment
    // must be complete before PrepareWebEngineEnvironment and gtk_init_check, since GTK picks its
    // display from it. A failed ASSERT ends the setup early, and TearDown still runs after that.
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        env_.Set("DISPLAY", xvfb_.display());
        env_.Set("WAYLAND_DISPLAY", std::nullopt);
        env_.Set("NO_AT_BRIDGE", "1");
        // The desktop user's runtime folder, as a root process started through pkexec sees it.
        ASSERT_TRUE(platform::MakeFolders(tree_.Path("run/user/65534"), 0700));
        // Giving a folder to another user needs root on Linux, so under an ordinary account the
        // setup stops here and the test fails.
        ASSERT_EQ(chown(tree_.Path("run/user/65534").c_str(), 65534, 65534), 0);
        env_.Set("XDG_RUNTIME_DIR", tree_.Path("run/user/65534"));
        PrepareWebEngineEnvironment();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        InitMainThread();
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 600, 400);
        // With the window at the screen's origin, view coordinates equal screen coordinates.
        // ContextMenuFollowsTheHandler relies on this when it clicks at a fixed screen point.
        gtk_window_move(GTK_WINDOW(window_), 0, 0);
        fixed_ = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window_), fixed_);
        gtk_widget_show_all(window_);
        control_.SetWebBrowserEventHandler(&recorder_);
        // Stands in for the desktop browser: the address is noted and the opening counts as
        // successful, so a valid request gets kReplyOpened without any program being started.
        control_.SetAddressOpener([this](const std::string& address) {
            opened_.push_back(address);
            return true;
        });
        // Made last, because it needs the control with its handler in place and the container
        // already inside a shown window.
        view_ = std::make_unique<WebKitBrowserView>(control_, fixed_);
        view_->SetBounds({0, 0, 600, 338});
        view_->SetVisible(true);
    }
    void TearDown() override {
        // The view goes before the window, while the container it was built on still exists.
        // window_ is null when SetUp stopped before creating it, hence the check. The remaining
        // events are then handled while the display is still up.
        view_.reset();
        if (window_) gtk_widget_destroy(window_);
        DrainPendingEvents();
    }

    bool StartSim(const std::vector<std::string>& pages) {
        std::string list;
        for (const std::string& p : pages) list += (list.empty() ? "" : ",") + p;
        // Port 0 lets the system choose, so test runs do not collide. The two listeners differ in
        // host address, which makes a and b separate origins to the browser. With no pages of its
        // own a test leaves the "pages" key out entirely and uses what the simulator serves by
        // itself, such as /web/banner.html.
        return sim_.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0},)"
                          R"({"name":"b","address":"127.0.0.2","port":0}])" +
                          (pages.empty() ? std::string() : ", \"pages\": [" + list + "]") + "}");
    }
    // The values the pages reported for key, in arrival order.
    std::vector<std::string> Reports(const std::string& key) const {
        std::vector<std::string> out;
        // The equals sign is part of the prefix, so asking for "top" does not pick up a longer key
        // that begins the same way. The key must come first in the query, which holds because
        // report() sends a single pair.
        for (const JournalRecord& r : sim_.Journal("unknown"))
            if (r.path == "/report" && r.query.rfind(key + "=", 0) == 0) out.push_back(r.Param(key));
        return out;
    }
    bool WaitReport(const std::string& key, int timeout_ms = 15000) {
        // Returns at once if the key was reported earlier in the same test. To wait for a further
        // report, compare the size of Reports() as the bridge test does.
        return RunUntil([&] { return !Reports(key).empty(); }, timeout_ms);
    }
    bool WaitComplete(const std::string& url, int timeout_ms = 15000) {
        // The address must match exactly, query included. RunUntil keeps the message loop turning,
        // and without that the view's callbacks would never reach the recorder.
        return RunUntil(
            [&] {
                for (const std::string& u : recorder_.completed)
                    if (u == url) return true;
                return false;
            },
            timeout_ms);
    }
    // Lets the page run a while (for things that must not happen).
    void Settle(int ms) { RunUntil([] { return false; }, ms); }

    // Members are destroyed in reverse order, so the declaration order matters: the view goes
    // before the control it refers to, the control before the recorder it points at, and the tree,
    // declared first, outlives them all.
    test::TempTree tree_;
    test::EnvScope env_;
    test::XvfbDisplay xvfb_;
    test::VendorSim sim_;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    Recorder recorder_;
    CWebBrowserExUI control_;
    std::vector<std::string> opened_;
    std::unique_ptr<WebKitBrowserView> view_;
};

// An origin is the lower-cased scheme and host plus a port that is always written out: 80 is
// filled in for http and 443 for https, while a given port stays even if it belongs to the other
// scheme. about:blank is the one address that is allowed without having an origin, and it must
// match exactly, so about:blank#x is refused.
TEST(WebOriginTest, OriginsAndAllowedAddresses) {
    struct Case {
        const char* url;
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8080/a?b#c", "http://127.0.0.1:8080", true},
        {"https://Vendor.TEST/x", "https://vendor.test:443", true},
        {"HTTP://vendor.test", "http://vendor.test:80", true},
        {"http://vendor.test:443/", "http://vendor.test:443", true},
        {"about:blank", "", true},
        {"about:blank#x", "", false},
        {"about:srcdoc", "", false},
        {"file:///etc/passwd", "", false},
        {"data:text/html,<p>x</p>", "", false},
        {"javascript:alert(1)", "", false},
        {"http://", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebOrigin(c.url), c.origin) << c.url;
        EXPECT_EQ(IsAllowedWebAddress(c.url), c.allowed) << c.url;
    }
}

// A well-formed request that the bridge carries out. Its address already has a query, so the cache
// buster is joined on with & rather than ?.
constexpr const char* kOpenRequest =
    R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","session_id":"1234567","url":"https://vendor.test/news?x=1"})";

TEST_F(WebViewGtkTest, PageCallsTheBridgeAndGetsTheFixedReplies) {
    ASSERT_TRUE(StartSim({Page("/t/call.html", CallPage())})) << sim_.error();
    // The known action with another mode: this must be turned down as unsupported, even though the
    // address itself is fine.
    const std::string unsupported =
        R"({"action":"KV_APP_OPEN_BROWSER","mode":"app_no_resp","url":"https://vendor.test/"})";
    // The right action and mode with an address that is not a web one, which gets the same failure
    // reply as an opening that did not work.
    const std::string not_web = R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"file:///etc/passwd"})";
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {kOpenRequest, kReplyOpened}, {unsupported, kReplyUnsupported}, {not_web, kReplyOpenFailed}};
    std::size_t n = 0;
    for (const auto& [message, reply] : cases) {
        // The encoded message makes each address different, so every case is a fresh load that
        // calls once. Replies add up across the loop: case n waits until there are more than n of
        // them and then reads entry n.
        view_->Navigate(sim_.Url("/t/call.html?m=" + Encode(message)));
        ASSERT_TRUE(RunUntil([&] { return Reports("reply").size() > n; }, 15000)) << message;
        EXPECT_EQ(Reports("reply")[n], reply) << message;
        ++n;
    }
    // Only the supported request opened anything, with the cache buster.
    ASSERT_EQ(opened_.size(), 1u);
    // Just the beginning is compared, as the value after _t= is not something the test can know.
    EXPECT_EQ(opened_[0].rfind("https://vendor.test/news?x=1&_t=", 0), 0u) << opened_[0];
    // window.external has the two names and nothing else; the page never sees the engine's handlers.
    EXPECT_EQ(Reports("ext")[0], "function,function,undefined,undefined");
    // Requests that fail are still answered through a resolved promise. A rejection here would
    // mean the bridge turned the call itself away.
    EXPECT_TRUE(Reports("refused").empty());
}

TEST_F(WebViewGtkTest, CallsFromAnotherOriginGetNothingDone) {
    // a: a page that tries to move itself to b (another origin than the one navigated to) and
    // reports a while later that it is still shown, and a page framing b; b: the calling page
    // and a frame trying to reach the top page's bridge.
    const std::string hop = Html("<p>hop</p>", "location.href = '${base:b}/t/call.html?m=" + Encode(kOpenRequest) +
                                                   "';\nsetTimeout(function () { report('stayed', location.href); }, 1500);");
    // ${base:b} stands for the address of listener b, which puts the framed page in another origin
    // than the page around it.
    const std::string framing = Html("<iframe src=\"${base:b}/t/framed.html\"></iframe>", "");
    const std::string framed = Html(
        "<p>framed</p>",
        "report('webkit', typeof window.webkit);\n"
        "try { window.top.external.KVClientFunction('x'); report('top', 'reached'); }"
        " catch (e) { report('top', e.name); }\n");
    ASSERT_TRUE(StartSim({Page("/t/hop.html", hop), Page("/t/framing.html", framing), Page("/t/call.html", CallPage()),
                          Page("/t/framed.html", framed)}))
        << sim_.error();

    // The top frame stays where the program put it: the other origin's page is never shown.
    view_->Navigate(sim_.Url("/t/hop.html"));
    // This report is sent 1.5 seconds after the attempted move, by the script that attempted it.
    // Its arrival shows that the first page is still alive and was not replaced.
    ASSERT_TRUE(WaitReport("stayed"));
    EXPECT_EQ(Reports("stayed")[0], sim_.Url("/t/hop.html"));
    EXPECT_TRUE(Reports("reply").empty());
    // CallPage reports "ext" before it does anything else, so even a page of b that ran without
    // getting a reply would show up here.
    EXPECT_TRUE(Reports("ext").empty()) << "the page of b never ran";
    EXPECT_EQ(webkit_web_view_get_uri(view_->web_view()), sim_.Url("/t/hop.html"));
    EXPECT_TRUE(recorder_.errors.empty()) << "a refused move is no failure of the page";

    view_->Navigate(sim_.Url("/t/framing.html"));
    ASSERT_TRUE(WaitReport("top"));
    // The browser's same-origin rule forbids a frame to read "external" from a top window of
    // another origin, so the attempt throws before any call is made.
    EXPECT_EQ(Reports("top")[0], "SecurityError");
    EXPECT_EQ(Reports("webkit")[0], "undefined");
    EXPECT_TRUE(opened_.empty());

    // The same page, navigated to directly, may call.
    view_->Navigate(sim_.Url("/t/call.html?m=" + Encode(kOpenRequest), "b"));
    ASSERT_TRUE(WaitReport("reply"));
    // opened_ was empty up to this point, so the single entry comes from the direct visit. What
    // counts is the origin the program navigated to, not the host as such.
    EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(WebViewGtkTest, APageOpensAtMostOneAddressASecond) {
    // Five requests in a row: the first opens, the rest of that second get the failure reply.
    const std::string burst = Html(
        "<p>burst</p>",
        "var m = decodeURIComponent((location.search.match(/[?&]m=([^&]*)/) || ['', ''])[1]);\n"
        "var replies = [];\n"
        "for (var i = 0; i < 5; ++i) window.external.KVClientFunction(m).then(function (r) {"
        " replies.push(JSON.parse(r).status); if (replies.length == 5) report('replies', replies.join(',')); });\n");
    ASSERT_TRUE(StartSim({Page("/t/burst.html", burst), Page("/t/call.html", CallPage())})) << sim_.error();
    view_->Navigate(sim_.Url("/t/burst.html?m=" + Encode(kOpenRequest)));
    ASSERT_TRUE(WaitReport("replies"));
    // The replies are collected in the page and reported together, once all five are in, so one
    // string shows both count and order: 200 for the request that opened, 500 for the four that
    // followed within the second.
    EXPECT_EQ(Reports("replies")[0], "200,500,500,500,500");
    EXPECT_EQ(opened_.size(), 1u);
    // A second later the next request opens again.
    Settle(1100);
    view_->Navigate(sim_.Url("/t/call.html?m=" + Encode(kOpenRequest)));
    ASSERT_TRUE(WaitReport("reply"));
    EXPECT_EQ(Reports("reply")[0], kReplyOpened);
    // One opening from the burst and one from the later page. The limit lasts across navigations,
    // which is why the test waits 1100 ms, a little over the second, before it loads the next
    // page.
    EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(WebViewGtkTest, AnEndedWebProcessIsANavigationError) {
    ASSERT_TRUE(StartSim({Page("/t/call.html", CallPage())})) << sim_.error();
    const std::string url = sim_.Url("/t/call.html?m=x");
    view_->Navigate(url);
    // The page must be complete and free of errors before its process is ended, so the error
    // awaited below can have no other cause than the termination.
    ASSERT_TRUE(WaitComplete(url));
    ASSERT_TRUE(recorder_.errors.empty());
    webkit_web_view_terminate_web_process(view_->web_view());
    ASSERT_TRUE(RunUntil([&] { return !recorder_.errors.empty(); }, 15000));
    // The lost process counts as a failure of the whole page: the address is that of the page
    // shown, and top_level is true.
    EXPECT_EQ(recorder_.errors[0], std::make_pair(url, true));
}

TEST_F(WebViewGtkTest, OnlyWebAddressesReachTheView) {
    const std::string escape = Html(
        "<p>escape</p>",
        "setTimeout(function () { try { window.open('/t/popup.html'); } catch (e) {} }, 50);\n"
        "setTimeout(function () { location.href = 'file:///etc/hostname'; }, 100);\n"
        "setTimeout(function () { report('still', location.protocol); }, 1500);\n");
    ASSERT_TRUE(StartSim({Page("/t/escape.html", escape), Page("/t/popup.html", Html("<p>popup</p>", ""))}))
        << sim_.error();

    // Here the program itself asks for a file address. The view answers with a top-level error, so
    // the control learns of the refusal just as it would of a failed load.
    view_->Navigate("file:///etc/hostname");
    ASSERT_TRUE(RunUntil([&] { return !recorder_.errors.empty(); }, 5000));
    ASSERT_EQ(recorder_.errors.size(), 1u);
    EXPECT_EQ(recorder_.errors[0], std::make_pair(std::string("file:///etc/hostname"), true));

    view_->Navigate(sim_.Url("/t/escape.html"));
    ASSERT_TRUE(WaitReport("still"));
    // The report comes well after both attempts, at 50 and 100 ms, and "http:" shows that the page
    // stayed where it was.
    EXPECT_EQ(Reports("still")[0], "http:");
    // The popup page does exist on the server, so a window that had opened would have left a
    // record of its request.
    for (const JournalRecord& r : sim_.Journal("page")) EXPECT_NE(r.path, "/t/popup.html");

    // A file the engine cannot show would be a download: refused, nothing saved.
    const std::string package = sim_.Url("/packages/kestrelvane-sample-setup");
    view_->Navigate(package);
    ASSERT_TRUE(RunUntil([&] { return recorder_.errors.size() == 2; }, 15000));
    // That the package is the second entry also shows that the page's own attempt to reach a file
    // address added no error, just like the refused move between origins.
    EXPECT_EQ(recorder_.errors[1], std::make_pair(package, true));
    // Leaves time for a file to be written, since the search below would prove little if it ran
    // straight after the refusal.
    Settle(500);
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree_.Path("home")))
        if (e.is_regular_file() && e.path().string().find("kestrelvane-sample-setup") != std::string::npos) ++files;
    EXPECT_EQ(files, 0u);
}

TEST_F(WebViewGtkTest, FailedPagesAreNavigationErrorsAndNeverComplete) {
    // A page whose picture cannot be fetched still completes; the picture's error is not the page's.
    const std::string missing = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/missing.png";
    ASSERT_TRUE(StartSim({Page("/t/picture.html", Html("<img src=\"" + missing + "\">", ""))})) << sim_.error();
    const std::string with_picture = sim_.Url("/t/picture.html");
    view_->Navigate(with_picture);
    ASSERT_TRUE(WaitComplete(with_picture));
    ASSERT_TRUE(RunUntil([&] { return !recorder_.errors.empty(); }, 5000));
    // The whole list is compared: one error, for the picture, with top_level false. It is cleared
    // afterwards so that the page failures below start at index 0.
    EXPECT_EQ(recorder_.errors, (std::vector<std::pair<std::string, bool>>{{missing, false}}));
    recorder_.errors.clear();

    const std::string broken = sim_.Url("/web/banner-broken.html");
    view_->Navigate(broken);
    ASSERT_TRUE(RunUntil([&] { return !recorder_.errors.empty(); }, 15000));
    EXPECT_EQ(recorder_.errors[0], std::make_pair(broken, true));

    // Nothing listens on the port of a stopped server.
    const std::string gone = sim_.Url("/web/banner.html");
    sim_.Stop();
    view_->Navigate(gone);
    ASSERT_TRUE(RunUntil([&] { return recorder_.errors.size() >= 2; }, 15000));
    EXPECT_EQ(recorder_.errors[1], std::make_pair(gone, true));
    // A completion could still arrive after the error, so the loop runs a little longer before the
    // list is checked for the two failed addresses.
    Settle(300);
    for (const std::string& u : recorder_.completed) {
        EXPECT_NE(u, broken);
        EXPECT_NE(u, gone);
    }
}

TEST_F(WebViewGtkTest, AnchorsOfTheLicencePageNeedNoReload) {
    // The filler pushes the headings far apart, and the part after the second heading lets that
    // one scroll up to the top of the 338-pixel view. Without it the page would end too early and
    // the check for less than 40 pixels from the top would fail.
    std::string filler;
    for (int i = 0; i < 60; ++i) filler += "<p>clause</p>";
    const std::string licence =
        Html("<h2 id=\"license\">Licence</h2>" + filler + "<h2 id=\"privacy\">Privacy</h2>" + filler,
             "report('load', location.hash);\n"
             "window.addEventListener('hashchange', function () {"
             " var top = document.getElementById(location.hash.slice(1)).getBoundingClientRect().top;"
             " report('hash', location.hash + (Math.abs(top) < 40 ? ',shown' : ',off')); });\n");
    ASSERT_TRUE(StartSim({Page("/t/licence.html", licence)})) << sim_.error();
    // This handler takes the recorder's place, so completed and errors stay empty here and the
    // test waits on the page's own reports.
    CWebBrowserEventHandlerEx handler;
    control_.SetWebBrowserEventHandler(&handler);
    const std::string page = sim_.Url("/t/licence.html");
    view_->Navigate(page + "#license");
    ASSERT_TRUE(WaitReport("load"));
    view_->Navigate(page + "#privacy");
    // Waiting for each jump before starting the next keeps the two hashchange events apart and
    // their order certain.
    ASSERT_TRUE(RunUntil([&] { return Reports("hash").size() == 1; }, 15000));
    view_->Navigate(page + "#license");
    ASSERT_TRUE(RunUntil([&] { return Reports("hash").size() == 2; }, 15000));
    EXPECT_EQ(Reports("hash"), (std::vector<std::string>{"#privacy,shown", "#license,shown"}));
    // The script reports "load" each time the document runs, so a single entry, together with the
    // one page record below, shows that both jumps stayed within the loaded document.
    EXPECT_EQ(Reports("load"), std::vector<std::string>{"#license"});
    EXPECT_EQ(sim_.Journal("page").size(), 1u);
}

TEST_F(WebViewGtkTest, InvokeFunctionCallsTheBannerPage) {
    ASSERT_TRUE(StartSim({Page("/t/invoke.html",
                               Html("<p>invoke</p>", "function KVAppInvoke(m) { report('invoked', m); }\n"
                                                     "function Thrower() { throw new Error('no'); }\n"))}))
        << sim_.error();
    view_->Navigate("about:blank");
    // The blank page defines no such function, so the call has to come back as false.
    EXPECT_FALSE(view_->InvokeFunction("KVAppInvoke", {"x"}));

    const std::string url = sim_.Url("/t/invoke.html");
    view_->Navigate(url);
    // The functions exist once the page's script has run, so calling before completion could fail
    // for the wrong reason.
    ASSERT_TRUE(WaitComplete(url));
    EXPECT_TRUE(view_->InvokeFunction("KVAppInvoke", {std::string(kShowContentMessage)}));
    ASSERT_TRUE(WaitReport("invoked"));
    EXPECT_EQ(Reports("invoked")[0], kShowContentMessage);
    // Three ways to fail: a function that is not defined, one that throws, and a name that is more
    // than a plain function name. In the last case KVAppInvoke does exist, yet the call must still
    // return false.
    EXPECT_FALSE(view_->InvokeFunction("Missing", {}));
    EXPECT_NE(view_->last_script_error().find("not a function"), std::string::npos) << view_->last_script_error();
    EXPECT_FALSE(view_->InvokeFunction("Thrower", {}));
    EXPECT_FALSE(view_->InvokeFunction("alert(1);KVAppInvoke", {}));
}

// Number of popup windows (menus) of this process on the screen.
int VisiblePopups() {
    int n = 0;
    // GTK shows a menu inside a popup-type toplevel window. A closed menu may keep its window, so
    // only mapped ones count. The list belongs to the caller but the windows in it do not, hence
    // g_list_free alone.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(w))) ++n;
    }
    g_list_free(all);
    return n;
}

TEST_F(WebViewGtkTest, ContextMenuFollowsTheHandler) {
    ASSERT_TRUE(StartSim({})) << sim_.error();
    const std::string url = sim_.Url("/web/banner.html");
    view_->Navigate(url);
    ASSERT_TRUE(WaitComplete(url));
    Settle(300);
    auto right_click = [&] {
        // The point lies inside the 600 by 338 view, and --sync waits until the pointer has
        // arrived before button 3 is pressed. A failed ASSERT leaves just this lambda, so the test
        // body carries on to its next check.
        const test::ToolResult r = test::RunTool(
            {"/usr/bin/xdotool", "mousemove", "--sync", "300", "250", "click", "3"}, tree_.Path("tmp"));
        ASSERT_EQ(r.code, 0) << r.err;
    };
    // Handled by the handler: no menu.
    right_click();
    ASSERT_TRUE(RunUntil([&] { return recorder_.menus == 1; }, 5000));
    // A menu would take a moment to appear, so its absence is checked after half a second rather
    // than at once.
    Settle(500);
    EXPECT_EQ(VisiblePopups(), 0);
    // Not handled: the browser's own menu opens.
    recorder_.handle_menu = false;
    right_click();
    ASSERT_TRUE(RunUntil([&] { return recorder_.menus == 2; }, 5000));
    EXPECT_TRUE(RunUntil([&] { return VisiblePopups() > 0; }, 5000));
}

// Pids of this process's descendants whose command name starts with name.
std::vector<int> Descendants(const std::string& name) {
    // All processes are read first and the family lines followed afterwards, since /proc may list
    // a child before its parent.
    std::map<int, int> parent;
    std::map<int, std::string> comm;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and the reading; it is then skipped.
        if (!std::getline(stat, line)) continue;
        // The command name may itself hold spaces or parentheses, so it runs from the first
        // opening to the last closing one.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const int pid = std::stoi(pid_text);
        comm[pid] = line.substr(open + 1, close - open - 1);
        // From the closing parenthesis, four characters on is the parent's pid: in "812 (sh) S 77
        // ..." they are the parenthesis, a space, the state letter and another space, and atoi
        // then reads 77.
        parent[pid] = std::atoi(line.c_str() + close + 4);  // ") S ppid"
    }
    std::vector<int> out;
    for (const auto& [pid, c] : comm) {
        if (c.rfind(name, 0) != 0) continue;
        // Climbs from parent to parent until it meets this process, or ends at pid 1 or at a
        // parent that was not recorded. Starting at the parent means this process does not count
        // itself.
        for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == getpid()) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

std::string Namespace(int pid, const char* kind) {
    // The link's text names the kind and the namespace's number, so two processes share a
    // namespace exactly when their texts are equal. A link that cannot be read gives an empty
    // string instead of an exception.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, ec).string();
}

TEST_F(WebViewGtkTest, WebContentRunsInASandbox) {
    ASSERT_TRUE(StartSim({})) << sim_.error();
    const std::string url = sim_.Url("/web/banner.html");
    view_->Navigate(url);
    ASSERT_TRUE(WaitComplete(url));
    // The kernel keeps 15 characters of a command name, so WebKitWebProcess appears without its
    // last letter.
    const std::vector<int> web = Descendants("WebKitWebProces");
    ASSERT_FALSE(web.empty());
    for (int pid : web) {
        // Both kinds must differ from the test's own: a separate pid namespace hides the other
        // processes from web content, and a separate mount namespace gives it its own view of the
        // file system.
        EXPECT_NE(Namespace(pid, "pid"), Namespace(getpid(), "pid")) << pid;
        EXPECT_NE(Namespace(pid, "mnt"), Namespace(getpid(), "mnt")) << pid;
    }
    // The engine kept its sandbox records and proxy sockets in a private folder, not in the
    // desktop user's, and the variable programs started for that user get is unchanged.
    EXPECT_FALSE(std::filesystem::exists(tree_.Path("run/user/65534/.flatpak")));
    EXPECT_FALSE(std::filesystem::exists(tree_.Path("run/user/65534/webkitgtk")));
    EXPECT_TRUE(std::filesystem::exists(tree_.Path("tmp/web-runtime/.flatpak")));
    // PrepareWebEngineEnvironment ran in SetUp, so this also shows that the engine's private
    // folder was not brought about by leaving the process's own variable changed.
    EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), tree_.Path("run/user/65534"));
}

}  // namespace
}  // namespace orb::ui
