// The tray icon's work on the session bus (tray_icon.h): a thread of its own with a main context
// of its own, on which the bus connection, the exported item and the notification client live.
// Every method may be called from any thread and only queues the work; the sink's callbacks run
// on the server's thread.
#pragma once
#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray_icon.h"

namespace orb::platform {

class TrayServer {
public:
    struct Sink {
        // The answer to Add number seq (reason: why the desktop refused; for the log).
        std::function<void(std::uint32_t seq, bool ok, const std::string& reason)> added;
        std::function<void(const TrayEvent&)> event;
        // The session ended (the bus connection closed): the server does nothing more.
        std::function<void()> ended;
    };

    TrayServer(TrayIdentity identity, Sink sink);
    // Takes the icon away and ends the thread; never call it from a sink callback.
    ~TrayServer();
    TrayServer(const TrayServer&) = delete;
    TrayServer& operator=(const TrayServer&) = delete;

    void Add(std::uint32_t seq, std::string icon_png, std::string tooltip, std::vector<TrayMenuItem> menu);
    void SetTooltip(std::string tooltip);
    void Balloon(std::string title, std::string text, int timeout_ms);
    void Progress(bool active, int value);
    void Remove();

    // Where the session bus may be, in this order: DBUS_SESSION_BUS_ADDRESS when set, then the
    // per-user socket of the login session (/run/user/<uid>/bus). None at all when the variable
    // is "disabled:...": the process was told to join no session bus.
    static std::vector<std::string> SessionBusAddresses();

private:
    class Session;
    void Post(std::function<void(Session&)> work);
    void Run();

    TrayIdentity identity_;
    Sink sink_;
    GMainContext* context_;
    GMainLoop* loop_;
    Session* session_ = nullptr;  // lives on the thread while its loop runs
    std::thread thread_;
};

}  // namespace orb::platform
