/*
 * Drives the X desktop by running command-line tools through Run and reading their exit code and
 * output. Windows are located by polling, and the geometry found is in the screen coordinates that
 * the click and hover calls take. Pixels are read from a saved PNG, so a screenshot has to be
 * written first. Dismissing an error box combines the window search and the click in a loop until
 * the box stays away.
 */
#include "tests/support/desktop.h"

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "tests/support/run_tool.h"

namespace orb::test {
namespace {

std::string CaptureFolder() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return t && *t ? t : "/tmp";
}

ToolResult Run(const std::vector<std::string>& argv) { return RunTool(argv, CaptureFolder()); }

}  // namespace

std::optional<WindowGeometry> FindVisibleWindow(const std::string& title_regex, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The body runs before the deadline is checked, so a timeout of 0 still searches once.
    do {
        ToolResult found = Run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title_regex});
        std::string id = found.out.substr(0, found.out.find('\n'));
        if (found.code == 0 && !id.empty()) {
            ToolResult geo = Run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id});
            std::smatch m;
            WindowGeometry g;
            bool ok = geo.code == 0;
            for (auto [key, field] : {std::pair{"X", &g.x}, {"Y", &g.y}, {"WIDTH", &g.width}, {"HEIGHT", &g.height}}) {
                // The key must start a line and the number is group 2; the minus admits windows
                // beyond the left or top edge, so "X=-5" gives -5. One missing key drops the whole
                // geometry and the search is repeated.
                if (ok && std::regex_search(geo.out, m, std::regex(std::string("(^|\n)") + key + "=(-?\\d+)"))) *field = std::stoi(m[2]);
                else ok = false;
            }
            if (ok) return g;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool ClickAt(int x, int y) {
    return Run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).code == 0;
}

bool MoveTo(int x, int y) { return Run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y)}).code == 0; }

bool Screenshot(const std::string& png_path) {
    return Run({"/usr/bin/import", "-window", "root", png_path}).code == 0;
}

std::optional<Pixel> PixelOf(const std::string& png_path, int x, int y) {
    // Depth 8 gives two hex digits per channel, which the pattern below relies on: "#FF8000"
    // becomes 255, 128, 0.
    ToolResult r = Run({"/usr/bin/convert", png_path, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8",
                        "txt:-"});
    std::smatch m;
    if (r.code != 0 || !std::regex_search(r.out, m, std::regex(R"(#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2}))"))) {
        return std::nullopt;
    }
    return Pixel{std::stoi(m[1], nullptr, 16), std::stoi(m[2], nullptr, 16), std::stoi(m[3], nullptr, 16)};
}

bool DismissErrorBox(int timeout_ms) {
    // A box that is mapped may not take a click yet (on a loaded machine its first frame comes
    // later): click until the box is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool clicked = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto box = FindVisibleWindow("^Error$", clicked ? 1000 : 2000);
        if (!box) {
            // Absence means success only after a click went through; before that the box may
            // simply not have appeared yet.
            if (clicked) return true;
            continue;
        }
        // The OK button spans rows 180..218 for every startup text.
        clicked = ClickAt(box->x + box->width / 2, box->y + 200) || clicked;
    }
    return false;
}

}  // namespace orb::test
