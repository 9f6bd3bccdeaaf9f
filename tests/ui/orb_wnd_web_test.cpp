// The main window's embedded pages as a user sees them: the real window on the GTK backend under
// a private Xvfb display, the vendor simulator serving the banner and licence pages, the desktop
// user's browser a recorder on PATH.
#include "tests/support/vendor_sim.h"
#include "tests/ui/orb_wnd_fixture.h"
#include "tests/ui/web_desktop.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/gtk/web_view.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace orb::test {
namespace {

// Web content processes among this process's descendants.
int WebProcesses() {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(pid)] = ppid;
        name[std::stoi(pid)] = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    }
    int n = 0;
    for (const auto& [pid, comm] : name) {
        if (comm.rfind("WebKitWebProces", 0) != 0) continue;
        for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == getpid()) {
                ++n;
                break;
            }
    }
    return n;
}

// The text a page shows (its body's rendered text); nullopt when the page did not answer.
std::optional<std::string> ShownText(ui::CWebBrowserUI* control) {
    auto* view = control ? dynamic_cast<ui::WebKitBrowserView*>(control->GetView()) : nullptr;
    if (!view) return std::nullopt;
    struct Result {
        bool done = false;
        std::optional<std::string> text;
    } result;
    webkit_web_view_evaluate_javascript(
        view->web_view(), "document.body.innerText", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* r = static_cast<Result*>(data);
            if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr)) {
                char* s = jsc_value_to_string(v);
                r->text = s ? s : "";
                g_free(s);
                g_object_unref(v);
            }
            r->done = true;
        },
        &result);
    ui::RunUntil([&] { return result.done; }, 10000);
    return result.text;
}

// The banner page's yellow button is on the screen (the skin's picture has no yellow).
bool BannerDrawn(const std::string& png) {
    const Rgb c = WebDesktop::Pixel(png, 128, 200);
    return c.r > 230 && c.g > 160 && c.g < 200 && c.b < 40;
}

class OrbWndWebTest : public OrbWndTest {
public:
    void SetUp() override {
        ASSERT_TRUE(desktop_.ok());
        ASSERT_TRUE(ui::InitGtkBackend());
        OrbWndTest::SetUp();
        ASSERT_TRUE(sim_.Start()) << sim_.error();
        wnd_ = std::make_unique<ui::OrbWnd>(*mgr_, *lang_, Services());
        ASSERT_NE(wnd_->Create(nullptr, "ORB", 0, 0, 0, 0, 0, 0, ui::BackendKind::Gtk), 0u);
        wnd_->MoveWindow(40, 40);
        wnd_->ShowWindow(true);
        ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsWindowVisible(); }, 5000));
        WaitPrepared();
        // What the preparation would have taken from the service's answer. The banner page asks
        // for its offer page as soon as it has loaded.
        ProductConfig& p = mgr_->Product();
        p.EffectiveBannerUrl = sim_.Url("/web/banner.html?autoopen=1&_t=1766390400");
        p.EffectiveLicenseUrl = sim_.Url("/legal/license.html");
    }

    std::size_t Loads(const std::string& path) const {
        std::size_t n = 0;
        for (const JournalRecord& r : sim_.Journal("page")) n += r.path == path;
        return n;
    }

    WebDesktop desktop_{tree_};
    VendorSim sim_;
};

TEST_F(OrbWndWebTest, LicenceAreaThenDownloadPageWithTheBanner) {
    // The start page runs no web engine ...
    EXPECT_EQ(WebProcesses(), 0);
    // ... the licence button opens the licence area with the licence page ...
    ASSERT_TRUE(Click("btn_eula"));
    ASSERT_TRUE(ui::RunUntil([&] { return Loads("/legal/license.html") == 1; }, 15000));
    EXPECT_EQ(wnd_->GetWindowRect().height(), 536);
    const ui::Rect text_row{30, 430, 200, 445};  // first lines of the page, inside the area
    const ui::Rect screen = wnd_->GetWindowRect();
    const std::string licence = desktop_.ShotWhen("orbwnd-licence.png", screen,
                                                  [&](const std::string& png) { return WebDesktop::AreaDrawn(png, text_row); });
    // ... and the privacy button jumps to the privacy part of the same page, without a reload.
    ASSERT_TRUE(Click("btn_privacy"));
    desktop_.ShotWhen("orbwnd-privacy.png", screen, [&](const std::string& png) {
        return WebDesktop::AreaDrawn(png, text_row) && WebDesktop::AreaDiffers(licence, png, text_row);
    });
    EXPECT_TRUE(WebDesktop::AreaDiffers(licence, tree_.Path("orbwnd-privacy.png"), text_row))
        << "the area shows another part of the page";
    EXPECT_EQ(Loads("/legal/license.html"), 1u);

    // Install: the download page, whose banner page covers the picture once it has loaded.
    AnswerBoxes({});
    ASSERT_TRUE(ui::ToggleCheckBox(*wnd_, "cbx_agree"));
    ASSERT_TRUE(Click("btn_install"));
    ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsDownloadPageShown(); }, 5000));
    ASSERT_TRUE(ui::RunUntil([this] { return wnd_->BannerLoaded() && Shown("web_banner"); }, 20000));
    EXPECT_FALSE(wnd_->BannerFailed());
    // The page's own request went through window.external to the desktop user's browser.
    ASSERT_TRUE(ui::RunUntil([&] { return !desktop_.Opened().empty(); }, 10000));
    EXPECT_EQ(desktop_.Opened()[0].rfind(sim_.Url("/web/offer.html?from=banner&_t="), 0), 0u) << desktop_.Opened()[0];

    const std::string banner = desktop_.ShotWhen("orbwnd-download-banner.png", wnd_->GetWindowRect(), BannerDrawn);
    EXPECT_TRUE(BannerDrawn(banner));
    // Both pages in one web process.
    EXPECT_EQ(WebProcesses(), 1);
    // Shown, the page shows its own news, none of the installer's message.
    const std::optional<std::string> text = ShownText(dynamic_cast<ui::CWebBrowserUI*>(wnd_->m_pm.FindControl("web_banner")));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("KV_APP_SHOW_CONTENT"), std::string::npos) << *text;
    // This display composites nothing, so no mask lies over the banner: the window's own
    // minimise button stays above the page, drawn and answering the pointer.
    const ui::Rect at = wnd_->GetWindowRect();
    EXPECT_FALSE(WebDesktop::Pixel(banner, 548, 16) == WebDesktop::Pixel(banner, 530, 16)) << "the minimise button shows";
    ASSERT_TRUE(desktop_.Click({at.left + 548, at.top + 16}));
    EXPECT_TRUE(ui::RunUntil([&] { return tray && tray->shown; }, 5000)) << "the click reached the button";
}

}  // namespace
}  // namespace orb::test
