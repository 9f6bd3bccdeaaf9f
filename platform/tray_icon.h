// The notification-area icon of a window, its balloons and the taskbar progress.
//
// The window process runs as the desktop user and serves the icon on that user's session bus from
// a thread of its own. A root process cannot reach that bus (the user's bus daemon closes
// connections from other uids, root included), so there the icon lives in a helper process: the
// same executable started as the interactive user with the hidden first argument
// kTrayHelperArgument (see RunTrayHelper). The helper exports a StatusNotifierItem with a one-level menu, registers it
// with the StatusNotifierWatcher, sends balloons to the notification service and the taskbar
// progress as a launcher-entry signal. Installer and helper talk over a socketpair in small
// framed records (tray_protocol.h); the helper dies with the installer (parent-death signal and
// end of file on the socket).
//
// Threading: every method is called from one thread (the window's UI thread) and never from the
// handler. Events arrive on the object's own reader thread; the window posts them to itself.
// The destructor removes the icon, ends the helper and joins the reader thread. The helper is
// tied to the thread that started it (the first Add or SetTaskbarProgress): when that thread
// ends, so does the helper, and the next call starts a new one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orb::platform {

// The hidden first argument of the helper mode: `<program> --orb-tray-helper <parent pid>`,
// with the socket to the installer as descriptor 3.
inline constexpr const char* kTrayHelperArgument = "--orb-tray-helper";

// Limits of the texts, in UTF-16 code units as the window counts them; longer texts are cut
// (never inside a character).
inline constexpr std::size_t kTrayTipMax = 127;
inline constexpr std::size_t kBalloonTitleMax = 62;
inline constexpr std::size_t kBalloonTextMax = 254;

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
    // Program started in helper mode; empty: this executable (/proc/self/exe).
    std::string helper_program;
};

class TrayIcon {
public:
    using Handler = std::function<void(const TrayEvent&)>;

    explicit TrayIcon(TrayIdentity identity = {});
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows the icon (PNG bytes, any size; UTF-8 tooltip cut to kTrayTipMax) with the menu items.
    // Starts the helper when it is not running and waits a few seconds at most for the desktop's
    // answer. False when there is no tray: no session bus, the helper cannot start, no
    // StatusNotifierWatcher on the bus or it refused the item. True and nothing else when the
    // icon is already present. The handler replaces any earlier one.
    bool Add(const std::string& icon_png, const std::string& tooltip, std::vector<TrayMenuItem> menu,
             Handler handler);
    // Changes the tooltip (cut to kTrayTipMax); only while the icon is present.
    void SetTooltip(const std::string& tooltip);
    // A balloon through the notification service (title cut to kBalloonTitleMax, text to
    // kBalloonTextMax, shown for timeout_ms, no sound); only while the icon is present.
    // False when it could not be handed to the helper.
    bool ShowBalloon(const std::string& title, const std::string& text, int timeout_ms);
    // Taskbar progress of the launcher entry: active: normal state with value 0..100 (clamped);
    // not active: the error state (urgent). Starts the helper when needed; icon not required.
    void SetTaskbarProgress(bool active, int value);
    // Takes the icon away (the helper keeps running for the taskbar progress). Nothing when absent.
    void Remove();
    // Whether the desktop holds the icon. Becomes false when the helper ends.
    bool present() const;
    // Why the last Add answered false (for the log); empty after a success.
    std::string refusal() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Serves the tray link's records on fd (one end of a socket pair) with the session bus, on the
// calling thread's own main context, until the other end closes. The helper mode's work; a
// process that runs as the desktop user (the window process) runs it on a thread of its own.
void ServeTrayLink(int fd);

// Entry of the helper mode, called by main() when argv[1] is kTrayHelperArgument, before anything
// else. Serves the socket on descriptor 3 until it closes or the parent dies; returns the process
// exit code (2 for a bad call).
int RunTrayHelper(int argc, char** argv);

}  // namespace orb::platform
