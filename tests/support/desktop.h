// Desktop checks for whole runs under Xvfb (DISPLAY of the calling process): find a mapped window
// by title, click, take a screenshot of the screen and read its pixels, dismiss an error box.
#pragma once
#include <optional>
#include <string>

namespace orb::test {

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};
struct Pixel {
    int r = 0, g = 0, b = 0;
};

// The first visible window whose title matches the regular expression, waiting up to timeout_ms.
std::optional<WindowGeometry> FindVisibleWindow(const std::string& title_regex, int timeout_ms);
// Moves the pointer there and clicks the left button.
bool ClickAt(int x, int y);
// Moves the pointer there (a hover).
bool MoveTo(int x, int y);
// Writes a PNG of the whole screen; false when it could not.
bool Screenshot(const std::string& png_path);
// One pixel of a PNG file.
std::optional<Pixel> PixelOf(const std::string& png_path, int x, int y);
// Waits for a startup message box (title "Error") and presses its OK button until the box is
// gone; false when none showed, or it stayed, within timeout_ms.
bool DismissErrorBox(int timeout_ms = 60000);

}  // namespace orb::test
