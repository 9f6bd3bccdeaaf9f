// A desktop for tests of the embedded pages: a private Xvfb display, the desktop user's browser
// replaced by a recorder on PATH (xdg-open writes each address it is given to a file), and
// screenshots of a screen rectangle read back pixel by pixel. Set ORB_TEST_SHOTS to a folder to
// keep the screenshots. Construct after the TempTree (it writes into it) and before GTK starts.
#pragma once
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/env_scope.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/xvfb.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/types.h"

namespace orb::test {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

class WebDesktop {
public:
    explicit WebDesktop(const TempTree& tree) : tree_(tree) {
        platform::MakeFolders(tree_.Path("bin"), 0755);
        tree_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tree_.Path("opened") + "'\n");
        chmod(tree_.Path("bin/xdg-open").c_str(), 0755);
        env_.Set("PATH", tree_.Path("bin") + ":/usr/bin:/bin");
        env_.Set("SUDO_UID", std::nullopt).Set("SUDO_GID", std::nullopt).Set("PKEXEC_UID", std::nullopt);
        env_.Set("DISPLAY", xvfb_.display()).Set("WAYLAND_DISPLAY", std::nullopt).Set("GDK_BACKEND", "x11");
        env_.Set("NO_AT_BRIDGE", "1").Set("XDG_RUNTIME_DIR", std::nullopt);
    }
    bool ok() const { return xvfb_.ok(); }

    // Addresses the desktop user's browser was asked to open, in order.
    std::vector<std::string> Opened() const {
        std::vector<std::string> lines;
        const std::string text = platform::ReadFile(tree_.Path("opened")).value_or("");
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }

    // The screen rectangle after the web processes had time to paint, as a PNG in the tree.
    std::string Shot(const std::string& name, const ui::Rect& screen) const {
        gdk_display_sync(gdk_display_get_default());
        ui::RunUntil([] { return false; }, 1200);
        const std::string path = tree_.Path(name);
        const std::string crop = std::to_string(screen.width()) + "x" + std::to_string(screen.height()) + "+" +
                                 std::to_string(screen.left) + "+" + std::to_string(screen.top);
        RunTool({"/usr/bin/import", "-window", "root", "-crop", crop, "+repage", path}, tree_.Path("tmp"));
        if (const char* keep = std::getenv("ORB_TEST_SHOTS")) {
            std::error_code ec;
            std::filesystem::copy_file(path, std::string(keep) + "/" + name,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        return path;
    }
    // Shot again until done(path) holds and the picture has settled (the same as the shot
    // before: the page has finished painting), at most timeout_ms; the last shot either way.
    std::string ShotWhen(const std::string& name, const ui::Rect& screen, const std::function<bool(const std::string&)>& done,
                         int timeout_ms = 15000) const {
        const std::string previous = tree_.Path("previous-" + name);
        std::string path = Shot(name, screen);
        for (int waited = 0; waited < timeout_ms; waited += 1200) {
            std::error_code ec;
            std::filesystem::copy_file(path, previous, std::filesystem::copy_options::overwrite_existing, ec);
            path = Shot(name, screen);
            if (done(path) && !AreaDiffers(previous, path, {0, 0, screen.width(), screen.height()})) break;
        }
        return path;
    }
    // True when the area holds more than one colour (text or pictures drawn there).
    static bool AreaDrawn(const std::string& png, const ui::Rect& r) {
        const std::vector<Rgb> p = Pixels(png, r);
        for (const Rgb& c : p)
            if (!(c == p.front())) return true;
        return false;
    }
    static Rgb Pixel(const std::string& png, int x, int y) {
        std::vector<Rgb> one = Pixels(png, {x, y, x + 1, y + 1});
        return one.empty() ? Rgb{} : one[0];
    }
    // True when the two screenshots differ somewhere inside r.
    static bool AreaDiffers(const std::string& a, const std::string& b, const ui::Rect& r) {
        return Pixels(a, r) != Pixels(b, r);
    }
    // A left click at a screen point.
    bool Click(ui::Point screen) const {
        return RunTool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(screen.x), std::to_string(screen.y),
                        "click", "1"},
                       tree_.Path("tmp"))
                   .code == 0;
    }

private:
    static std::vector<Rgb> Pixels(const std::string& png, const ui::Rect& r) {
        std::vector<Rgb> out;
        GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
        if (!pb) return out;
        for (int y = r.top; y < r.bottom && y < gdk_pixbuf_get_height(pb); ++y)
            for (int x = r.left; x < r.right && x < gdk_pixbuf_get_width(pb); ++x) {
                const guchar* p =
                    gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
                out.push_back({p[0], p[1], p[2]});
            }
        g_object_unref(pb);
        return out;
    }

    const TempTree& tree_;
    EnvScope env_;
    XvfbDisplay xvfb_;
};

}  // namespace orb::test
