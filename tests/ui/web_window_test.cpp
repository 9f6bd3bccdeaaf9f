// The installer's browser controls in a real skinned window (the main skin, GTK backend, a
// private Xvfb display) with the vendor simulator's banner and licence pages: what a user sees
// and clicks. Set ORB_TEST_SHOTS to a folder to keep the screenshots.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "resources/compiled_resources.h"
#include "tests/support/env_scope.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/xvfb.h"
#include "tests/ui/test_window.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"
#include "ui/web_browser_ex.h"
#include "ui/web_event_handler_ex.h"

namespace orb::ui {
namespace {

// What the main window does with the banner's events: the banner counts as loaded once its own
// address completed; right clicks get no menu.
class BannerEvents : public CWebBrowserEventHandler {
public:
    void NavigateError(CWebBrowserUI*, const std::string& url, bool top_level) override {
        if (top_level) failed.push_back(url);
    }
    void DocumentComplete(CWebBrowserUI*, const std::string& url) override { completed.push_back(url); }
    bool ShowContextMenu(CWebBrowserUI*) override { return true; }
    std::uint32_t GetHostInfoFlags(CWebBrowserUI*) override { return 0x24000F; }
    std::vector<std::string> failed;
    std::vector<std::string> completed;
};

struct Rgb {
    int r = 0, g = 0, b = 0;
};

class WebWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        // The desktop user's browser is a recorder on PATH.
        ASSERT_TRUE(platform::MakeFolders(tree_.Path("bin"), 0755));
        tree_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tree_.Path("opened") + "'\n");
        ASSERT_EQ(chmod(tree_.Path("bin/xdg-open").c_str(), 0755), 0);
        env_.Set("PATH", tree_.Path("bin") + ":/usr/bin:/bin");
        env_.Set("SUDO_UID", std::nullopt).Set("SUDO_GID", std::nullopt).Set("PKEXEC_UID", std::nullopt);
        env_.Set("DISPLAY", xvfb_.display()).Set("WAYLAND_DISPLAY", std::nullopt).Set("GDK_BACKEND", "x11");
        env_.Set("NO_AT_BRIDGE", "1");
        ASSERT_TRUE(InitGtkBackend());
        InstallCompiledResources();
        ASSERT_TRUE(SkinArchive::LoadFromResource(133, "skin.xml"));
        ASSERT_TRUE(sim_.Start()) << sim_.error();

        ASSERT_NE(window_.Create(nullptr, "Kestrelvane Sample", 0x80B, 0, 0, 0, 0, 0, BackendKind::Gtk), 0u);
        window_.MoveWindow(40, 40);
        window_.ShowWindow(true, true);
        ASSERT_TRUE(RunUntil([&] { return window_.IsWindowVisible(); }, 5000));
    }
    void TearDown() override {
        window_.Close(0);
        DrainPendingEvents();
    }

    CControlUI* Find(const char* name) { return window_.GetPaintManager().FindControl(name); }
    CWebBrowserExUI* Browser(const char* name) {
        auto* web = static_cast<CWebBrowserUI*>(Find(name));
        return web ? static_cast<CWebBrowserExUI*>(static_cast<CWebBrowserExUI*>(web)->GetInterface("webbrowserex")) : nullptr;
    }
    // Screen point of a client point of the window.
    Point Screen(Point client) const {
        const Rect r = const_cast<test::TestWindow&>(window_).GetWindowRect();
        return {r.left + client.x, r.top + client.y};
    }
    // A screenshot of the window's client area; kept in $ORB_TEST_SHOTS when set.
    std::string Shot(const std::string& name, int height) {
        gdk_display_sync(gdk_display_get_default());
        RunUntil([] { return false; }, 1200);  // let the web process paint
        const Rect r = window_.GetWindowRect();
        const std::string path = tree_.Path(name);
        const std::string crop = "600x" + std::to_string(height) + "+" + std::to_string(r.left) + "+" + std::to_string(r.top);
        const test::ToolResult t =
            test::RunTool({"/usr/bin/import", "-window", "root", "-crop", crop, "+repage", path}, tree_.Path("tmp"));
        EXPECT_EQ(t.code, 0) << t.err;
        if (const char* keep = std::getenv("ORB_TEST_SHOTS")) {
            std::error_code ec;
            std::filesystem::copy_file(path, std::string(keep) + "/" + name,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        return path;
    }
    static Rgb PixelOf(GdkPixbuf* pb, int x, int y) {
        const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
        return {p[0], p[1], p[2]};
    }
    static Rgb Pixel(const std::string& png, int x, int y) {
        GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
        if (!pb) return {};
        const Rgb c = PixelOf(pb, x, y);
        g_object_unref(pb);
        return c;
    }
    // True when the two screenshots differ somewhere inside r.
    static bool AreaDiffers(const std::string& a, const std::string& b, const Rect& r) {
        GdkPixbuf* pa = gdk_pixbuf_new_from_file(a.c_str(), nullptr);
        GdkPixbuf* pb = gdk_pixbuf_new_from_file(b.c_str(), nullptr);
        bool differs = !pa || !pb;
        for (int y = r.top; y < r.bottom && !differs; ++y)
            for (int x = r.left; x < r.right && !differs; ++x) {
                const Rgb p = PixelOf(pa, x, y), q = PixelOf(pb, x, y);
                differs = p.r != q.r || p.g != q.g || p.b != q.b;
            }
        if (pa) g_object_unref(pa);
        if (pb) g_object_unref(pb);
        return differs;
    }
    std::vector<std::string> Opened() const {
        std::vector<std::string> lines;
        const std::string text = platform::ReadFile(tree_.Path("opened")).value_or("");
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }

    test::TempTree tree_;
    test::EnvScope env_;
    test::XvfbDisplay xvfb_;
    test::VendorSim sim_;
    test::TestWindow window_{"skin.xml", "ORB"};
};

TEST_F(WebWindowTest, DownloadPageShowsTheBannerPageAndItsButtonOpensTheBrowser) {
    Find("lay_before")->Hide();
    Find("lay_download")->Show();
    CWebBrowserExUI* banner = Browser("web_banner");
    ASSERT_NE(banner, nullptr);
    BannerEvents events;
    banner->SetWebBrowserEventHandler(&events);
    banner->Navigate2("about:blank");

    // Before the banner is ready: the skin's banner picture.
    const std::string before = Shot("download-page-picture.png", 400);
    const std::string url = sim_.Url("/web/banner.html?_t=1766390400");
    banner->SetHomePage(url);
    banner->NavigateHomePage();
    ASSERT_TRUE(RunUntil([&] { return !events.completed.empty() && events.completed.back() == url; }, 15000));
    banner->Show();
    EXPECT_TRUE(banner->InvokeFunction("KVAppInvoke", {std::string(kShowContentMessage)}));
    const std::string after = Shot("download-page-banner.png", 400);
    // The page's dark blue corner now covers the picture; the progress row below stays the window's.
    const Rgb corner = Pixel(after, 4, 4);
    EXPECT_LT(corner.r, 60);
    EXPECT_GT(corner.b, 90);
    const Rgb below_before = Pixel(before, 300, 370), below_after = Pixel(after, 300, 370);
    EXPECT_EQ(below_before.r, below_after.r);
    EXPECT_EQ(below_before.b, below_after.b);

    // The user clicks the page's button: the page asks through window.external and the
    // installer opens the address in the desktop user's browser.
    const Point button = Screen({128, 210});
    const test::ToolResult click = test::RunTool(
        {"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(button.x), std::to_string(button.y), "click", "1"},
        tree_.Path("tmp"));
    ASSERT_EQ(click.code, 0) << click.err;
    ASSERT_TRUE(RunUntil([&] { return !Opened().empty(); }, 10000));
    const std::string expected = sim_.Url("/web/offer.html?from=banner&_t=");
    EXPECT_EQ(Opened()[0].rfind(expected, 0), 0u) << Opened()[0];
    Shot("download-page-banner-clicked.png", 400);
    EXPECT_TRUE(events.failed.empty());
}

TEST_F(WebWindowTest, FailingBannerLeavesThePicture) {
    Find("lay_before")->Hide();
    Find("lay_download")->Show();
    CWebBrowserExUI* banner = Browser("web_banner");
    ASSERT_NE(banner, nullptr);
    BannerEvents events;
    banner->SetWebBrowserEventHandler(&events);
    const std::string picture = Shot("banner-picture.png", 338);
    const std::string url = sim_.Url("/web/banner-broken.html");
    banner->SetHomePage(url);
    banner->NavigateHomePage();
    ASSERT_TRUE(RunUntil([&] { return !events.failed.empty(); }, 15000));
    EXPECT_EQ(events.failed[0], url);
    EXPECT_TRUE(events.completed.empty());
    // The window never shows a banner that did not complete: the picture stays.
    EXPECT_FALSE(banner->IsVisible());
    const std::string still = Shot("banner-failed.png", 338);
    const Rgb a = Pixel(picture, 300, 150), b = Pixel(still, 300, 150);
    EXPECT_EQ(a.r, b.r);
    EXPECT_EQ(a.g, b.g);
    EXPECT_EQ(a.b, b.b);
}

TEST_F(WebWindowTest, LicenceAreaShowsTheLicenceAndPrivacyAnchors) {
    window_.ResizeClient(600, 536);
    Find("lay_license")->Show();
    CWebBrowserExUI* licence = Browser("web_license");
    ASSERT_NE(licence, nullptr);
    // The licence handler, watched: it ignores the completion itself.
    struct Watched : CWebBrowserEventHandlerEx {
        void DocumentComplete(CWebBrowserUI* b, const std::string& url) override {
            CWebBrowserEventHandlerEx::DocumentComplete(b, url);
            completed.push_back(url);
        }
        std::vector<std::string> completed;
    } handler;
    licence->SetWebBrowserEventHandler(&handler);
    const std::string page = sim_.Url("/legal/license.html");
    licence->SetHomePage(page + "#license");
    licence->NavigateHomePage();
    ASSERT_TRUE(RunUntil([&] { return !handler.completed.empty(); }, 15000));
    EXPECT_EQ(handler.completed[0], page + "#license");
    const std::string top = Shot("licence-area.png", 536);
    licence->SetHomePage(page + "#privacy");
    licence->NavigateHomePage();
    const std::string privacy = Shot("licence-area-privacy.png", 536);
    // One load: the privacy anchor scrolled the same page.
    EXPECT_EQ(sim_.Journal("page").size(), 1u);
    EXPECT_EQ(handler.completed.size(), 1u);
    // The page lies inside the area's border (16,401 to 584,533) and shows another part now.
    EXPECT_TRUE(AreaDiffers(top, privacy, {20, 405, 300, 425}));
    EXPECT_FALSE(AreaDiffers(top, privacy, {0, 0, 600, 390}));
}

}  // namespace
}  // namespace orb::ui
