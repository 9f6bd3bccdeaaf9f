// The installer's browser controls in a real skinned window (the main skin, GTK backend, a
// private Xvfb display) with the vendor simulator's banner and licence pages: what a user sees
// and clicks.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/sys_info.h"
#include "resources/compiled_resources.h"
#include "tests/support/vendor_sim.h"
#include "tests/ui/test_window.h"
#include "tests/ui/web_desktop.h"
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

using test::Rgb;

class WebWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop_.ok());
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
        auto* web = static_cast<CWebBrowserExUI*>(Find(name));
        return web ? static_cast<CWebBrowserExUI*>(web->GetInterface("webbrowserex")) : nullptr;
    }
    // The download page with the banner control watched by events.
    CWebBrowserExUI* ShowDownloadPage(BannerEvents& events) {
        Find("lay_before")->Hide();
        Find("lay_download")->Show();
        CWebBrowserExUI* banner = Browser("web_banner");
        if (banner) banner->SetWebBrowserEventHandler(&events);
        return banner;
    }
    // Screen point of a client point of the window.
    Point Screen(Point client) { return {window_.GetWindowRect().left + client.x, window_.GetWindowRect().top + client.y}; }
    std::string Shot(const std::string& name, int height) {
        const Rect r = window_.GetWindowRect();
        return desktop_.Shot(name, {r.left, r.top, r.left + 600, r.top + height});
    }
    std::string ShotWhen(const std::string& name, int height, const std::function<bool(const std::string&)>& done) {
        const Rect r = window_.GetWindowRect();
        return desktop_.ShotWhen(name, {r.left, r.top, r.left + 600, r.top + height}, done);
    }
    static Rgb Pixel(const std::string& png, int x, int y) { return test::WebDesktop::Pixel(png, x, y); }

    test::TempTree tree_;
    test::WebDesktop desktop_{tree_};
    test::VendorSim sim_;
    test::TestWindow window_{"skin.xml", "ORB"};
};

TEST_F(WebWindowTest, DownloadPageShowsTheBannerPageAndItsButtonOpensTheBrowser) {
    BannerEvents events;
    CWebBrowserExUI* banner = ShowDownloadPage(events);
    ASSERT_NE(banner, nullptr);
    banner->Navigate2("about:blank");

    // Before the banner is ready: the skin's banner picture.
    const std::string before = Shot("download-page-picture.png", 400);
    const std::string url = sim_.Url("/web/banner.html?_t=1766390400");
    banner->SetHomePage(url);
    banner->NavigateHomePage();
    ASSERT_TRUE(RunUntil([&] { return !events.completed.empty() && events.completed.back() == url; }, 15000));
    banner->Show();
    EXPECT_TRUE(banner->InvokeFunction("KVAppInvoke", {std::string(kShowContentMessage)}));
    // The page's yellow button now lies over the picture; the progress row below stays the window's.
    auto drawn = [](const std::string& png) {
        const Rgb c = Pixel(png, 128, 200);
        return c.r > 230 && c.g > 160 && c.g < 200 && c.b < 40;
    };
    const std::string after = ShotWhen("download-page-banner.png", 400, drawn);
    EXPECT_TRUE(drawn(after));
    EXPECT_FALSE(drawn(before));
    EXPECT_FALSE(test::WebDesktop::AreaDiffers(before, after, {0, 345, 600, 400}));

    // The user clicks the page's button: the page asks through window.external and the
    // installer opens the address in the desktop user's browser.
    ASSERT_TRUE(desktop_.Click(Screen({128, 210})));
    ASSERT_TRUE(RunUntil([&] { return !desktop_.Opened().empty(); }, 10000));
    const std::string expected = sim_.Url("/web/offer.html?from=banner&_t=");
    EXPECT_EQ(desktop_.Opened()[0].rfind(expected, 0), 0u) << desktop_.Opened()[0];
    Shot("download-page-banner-clicked.png", 400);
    EXPECT_TRUE(events.failed.empty());
}

TEST_F(WebWindowTest, FailingBannerLeavesThePicture) {
    BannerEvents events;
    CWebBrowserExUI* banner = ShowDownloadPage(events);
    ASSERT_NE(banner, nullptr);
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
    EXPECT_FALSE(test::WebDesktop::AreaDiffers(picture, still, {0, 0, 600, 338}));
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
    const Rect text_row{20, 405, 300, 425};
    const std::string top =
        ShotWhen("licence-area.png", 536, [&](const std::string& png) { return test::WebDesktop::AreaDrawn(png, text_row); });
    licence->SetHomePage(page + "#privacy");
    licence->NavigateHomePage();
    const std::string privacy = ShotWhen("licence-area-privacy.png", 536, [&](const std::string& png) {
        return test::WebDesktop::AreaDiffers(top, png, text_row);
    });
    // One load: the privacy anchor scrolled the same page.
    EXPECT_EQ(sim_.Journal("page").size(), 1u);
    EXPECT_EQ(handler.completed.size(), 1u);
    // The page lies inside the area's border (16,401 to 584,533) and shows another part now.
    EXPECT_TRUE(test::WebDesktop::AreaDrawn(top, text_row));
    EXPECT_TRUE(test::WebDesktop::AreaDiffers(top, privacy, text_row));
    EXPECT_FALSE(test::WebDesktop::AreaDiffers(top, privacy, {0, 0, 600, 390}));
}

TEST_F(WebWindowTest, TrackReportNamesTheWebEngine) {
    // Set when the GTK backend came up: the engine's major.minor.micro.
    EXPECT_TRUE(std::regex_match(GetIeVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << GetIeVersion();
}

}  // namespace
}  // namespace orb::ui
