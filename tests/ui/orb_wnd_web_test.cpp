// The main window's embedded pages as a user sees them: the real window on the GTK backend under
// a private Xvfb display, the vendor simulator serving the banner and licence pages, the desktop
// user's browser a recorder on PATH. Set ORB_TEST_SHOTS to a folder to keep the screenshots.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "tests/support/env_scope.h"
#include "tests/support/run_tool.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/xvfb.h"
#include "tests/ui/orb_wnd_fixture.h"
#include "ui/toolkit/gtk/gtk_backend.h"

namespace orb::test {
namespace {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

class OrbWndWebTest : public OrbWndTest {
public:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        ASSERT_TRUE(platform::MakeFolders(tree_.Path("bin"), 0755));
        tree_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tree_.Path("opened") + "'\n");
        ASSERT_EQ(chmod(tree_.Path("bin/xdg-open").c_str(), 0755), 0);
        env_.Set("PATH", tree_.Path("bin") + ":/usr/bin:/bin");
        env_.Set("SUDO_UID", std::nullopt).Set("SUDO_GID", std::nullopt).Set("PKEXEC_UID", std::nullopt);
        env_.Set("DISPLAY", xvfb_.display()).Set("WAYLAND_DISPLAY", std::nullopt).Set("GDK_BACKEND", "x11");
        env_.Set("NO_AT_BRIDGE", "1");
        ASSERT_TRUE(ui::InitGtkBackend());
        OrbWndTest::SetUp();
        ASSERT_TRUE(sim_.Start()) << sim_.error();
        wnd_ = std::make_unique<ui::OrbWnd>(*mgr_, *lang_, Services());
        ASSERT_NE(wnd_->Create(nullptr, "ORB", 0, 0, 0, 0, 0, 0, ui::BackendKind::Gtk), 0u);
        wnd_->MoveWindow(40, 40);
        wnd_->ShowWindow(true);
        ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsWindowVisible(); }, 5000));
        WaitPrepared();
        // What the preparation would have taken from the service's answer.
        ProductConfig& p = mgr_->Product();
        // The banner page asks for its offer page as soon as it has loaded.
        p.EffectiveBannerUrl = sim_.Url("/web/banner.html?autoopen=1&_t=1766390400");
        p.EffectiveLicenseUrl = sim_.Url("/legal/license.html");
    }

    // The client area as the X server shows it; kept in $ORB_TEST_SHOTS when set.
    std::string Shot(const std::string& name) {
        gdk_display_sync(gdk_display_get_default());
        ui::RunUntil([] { return false; }, 1200);  // let the web process paint
        const ui::Rect r = wnd_->GetWindowRect();
        const std::string path = tree_.Path(name);
        const std::string crop = std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
                                 std::to_string(r.left) + "+" + std::to_string(r.top);
        const ToolResult t = RunTool({"/usr/bin/import", "-window", "root", "-crop", crop, "+repage", path}, tree_.Path("tmp"));
        EXPECT_EQ(t.code, 0) << t.err;
        if (const char* keep = std::getenv("ORB_TEST_SHOTS")) {
            std::error_code ec;
            std::filesystem::copy_file(path, std::string(keep) + "/" + name,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        return path;
    }
    // True when the two screenshots differ somewhere inside r.
    static bool AreaDiffers(const std::string& a, const std::string& b, const ui::Rect& r) {
        for (int y = r.top; y < r.bottom; y += 3)
            for (int x = r.left; x < r.right; x += 3) {
                const Rgb p = Pixel(a, x, y), q = Pixel(b, x, y);
                if (p.r != q.r || p.g != q.g || p.b != q.b) return true;
            }
        return false;
    }
    static Rgb Pixel(const std::string& png, int x, int y) {
        GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
        if (!pb) return {};
        const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
        const Rgb c{p[0], p[1], p[2]};
        g_object_unref(pb);
        return c;
    }
    std::vector<JournalRecord> Pages(const std::string& path) const {
        std::vector<JournalRecord> out;
        for (const JournalRecord& r : sim_.Journal("page"))
            if (r.path == path) out.push_back(r);
        return out;
    }
    std::string Opened() const { return platform::ReadFile(tree_.Path("opened")).value_or(""); }

    EnvScope env_;
    XvfbDisplay xvfb_;
    VendorSim sim_;
};

TEST_F(OrbWndWebTest, LicenceAreaThenDownloadPageWithTheBanner) {
    // Start page: the licence button opens the licence area with the licence page ...
    ASSERT_TRUE(Click("btn_eula"));
    ASSERT_TRUE(ui::RunUntil([&] { return Pages("/legal/license.html").size() == 1; }, 15000));
    EXPECT_EQ(wnd_->GetWindowRect().height(), 536);
    const std::string licence = Shot("orbwnd-licence.png");
    // ... and the privacy button jumps to the privacy part of the same page, without a reload.
    ASSERT_TRUE(Click("btn_privacy"));
    const std::string privacy = Shot("orbwnd-privacy.png");
    EXPECT_EQ(Pages("/legal/license.html").size(), 1u);
    EXPECT_TRUE(AreaDiffers(licence, privacy, {30, 430, 200, 445})) << "the area shows another part of the page";

    // Install: the download page, whose banner page covers the picture once it has loaded.
    AnswerBoxes({});
    ASSERT_TRUE(ui::ToggleCheckBox(*wnd_, "cbx_agree"));
    ASSERT_TRUE(Click("btn_install"));
    ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsDownloadPageShown(); }, 5000));
    ASSERT_TRUE(ui::RunUntil([this] { return wnd_->BannerLoaded() && Shown("web_banner"); }, 20000));
    EXPECT_FALSE(wnd_->BannerFailed());
    // The page's own request went through window.external to the desktop user's browser.
    ASSERT_TRUE(ui::RunUntil([&] { return !Opened().empty(); }, 10000));
    EXPECT_EQ(Opened().rfind(sim_.Url("/web/offer.html?from=banner&_t="), 0), 0u) << Opened();

    // The mask window over the banner takes the mouse; without a compositor (Xvfb) its invisible
    // pixels come out black, so it steps aside for the picture.
    if (ui::WindowImplBase* mask = ui::FindOpenWindow("orb_mask")) mask->ShowWindow(false);
    const std::string banner = Shot("orbwnd-download-banner.png");
    const Rgb corner = Pixel(banner, 4, 4);
    EXPECT_LT(corner.r, 60);
    EXPECT_GT(corner.b, 90);
}

}  // namespace
}  // namespace orb::test
