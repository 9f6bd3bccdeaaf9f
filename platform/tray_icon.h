// The notification-area icon of a window, its balloons and the taskbar progress.
//
// The icon is served on the session bus of the process's own user from a thread of its own
// (tray_server.h): an exported StatusNotifierItem with a one-level menu, registered with the
// StatusNotifierWatcher, balloons through the notification service and the taskbar progress as a
// launcher-entry signal. The window runs as the desktop user, so this is that user's bus; a
// process without a session bus (told "disabled:") has no tray.
//
// Threading: every method is called from one thread (the window's UI thread) and never from the
// handler. Events arrive on the server's thread; the window posts them to itself. The
// destructor removes the icon and ends the server's thread. When the session bus closes, the
// icon is gone and the next Add connects anew.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orb::platform {

// Limits of the texts, in UTF-16 code units as the window counts them; longer texts are cut
// (never inside a character).
inline constexpr std::size_t kTrayTipMax = 127;
inline constexpr std::size_t kBalloonTitleMax = 62;
inline constexpr std::size_t kBalloonTextMax = 254;
// Larger icons are refused.
inline constexpr std::size_t kTrayIconMaxBytes = 2u << 20;

struct TrayMenuItem {
    std::uint32_t id = 0;  // 1 .. 0x7FFFFFFF; ids outside that range are left out of the menu
    std::string text;      // UTF-8
};

enum class TrayEventKind : std::uint8_t {
    Activate = 1,     // left click (or the host's secondary activation): show the window
    ContextMenu = 2,  // the host asks the application to show its menu at (x, y)
    MenuItem = 3,     // an item of the exported menu was chosen: item_id
    BalloonClick = 4, // the balloon was clicked
};

struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Activate;
    std::uint32_t item_id = 0;  // MenuItem only; always one of the ids given to Add
    int x = 0, y = 0;           // Activate and ContextMenu: screen position the host reported
};

// Who the icon belongs to, as the desktop shows it.
struct TrayIdentity {
    std::string id;            // StatusNotifierItem Id; empty: this executable's file name
    std::string title;         // StatusNotifierItem Title (e.g. the product name); empty: id
    std::string desktop_file;  // launcher entry "application://" + desktop_file; empty: the
                               // executable's file name + ".desktop", as its launchers are named
};

class TrayIcon {
public:
    using Handler = std::function<void(const TrayEvent&)>;

    explicit TrayIcon(TrayIdentity identity = {});
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows the icon (PNG bytes of any pixel size, at most kTrayIconMaxBytes; UTF-8 tooltip cut to
    // kTrayTipMax) with the menu items.
    // Waits a few seconds at most for the desktop's answer. False when there is no tray: no
    // session bus, no StatusNotifierWatcher on the bus or it refused the item. True and nothing
    // else when the icon is already present. The handler replaces any earlier one.
    bool Add(const std::string& icon_png, const std::string& tooltip, std::vector<TrayMenuItem> menu,
             Handler handler);
    // Changes the tooltip (cut to kTrayTipMax); only while the icon is present.
    void SetTooltip(const std::string& tooltip);
    // A balloon through the notification service (title cut to kBalloonTitleMax, text to
    // kBalloonTextMax, shown for timeout_ms, no sound); only while the icon is present.
    // False when the icon is not present.
    bool ShowBalloon(const std::string& title, const std::string& text, int timeout_ms);
    // Taskbar progress of the launcher entry: active: normal state with value 0..100 (clamped);
    // not active: the error state (urgent). The icon is not required.
    void SetTaskbarProgress(bool active, int value);
    // Takes the icon away (the taskbar progress stays). Nothing when absent.
    void Remove();
    // Whether the desktop holds the icon. Becomes false when the session bus closes.
    bool present() const;
    // Why the last Add answered false (for the log); empty after a success.
    std::string refusal() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orb::platform
