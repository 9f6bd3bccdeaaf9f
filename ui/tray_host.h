// The window's notification-area icon, balloons and taskbar progress, as the main window uses
// them. The real one (MakeDesktopTray) is the desktop's tray served by the helper process; tests
// give their own. Events reach the handler on a thread of the tray's own; the window only posts
// them to itself.
//
// All methods are called on the UI thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orb::ui {

class TrayHost {
  public:
    enum class Event { Activate, ContextMenu, ExitChosen, BalloonClick };
    using Handler = std::function<void(Event)>;

    virtual ~TrayHost() = default;
    // Shows the icon with one menu item (menu_text, chosen: ExitChosen); true when the desktop
    // holds it. False without a tray: the window then stays shown.
    virtual bool Add(const std::string& icon_png, const std::string& tooltip, const std::string& menu_text,
                     Handler handler) = 0;
    virtual void Remove() = 0;
    virtual bool present() const = 0;
    virtual void SetTooltip(const std::string& text) = 0;
    virtual void ShowBalloon(const std::string& title, const std::string& text, int timeout_ms) = 0;
    // active: normal state with value 0..100; not active: the error state.
    virtual void SetTaskbarProgress(bool active, int value) = 0;
};

// The desktop's tray for the product (title shown by the desktop).
std::unique_ptr<TrayHost> MakeDesktopTray(const std::string& title);

}  // namespace orb::ui
