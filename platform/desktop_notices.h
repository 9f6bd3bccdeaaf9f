// The tray icon's balloons (org.freedesktop.Notifications) and taskbar progress (the
// com.canonical.Unity.LauncherEntry Update signal, with Query for launchers that start later).
// Lives on the tray server's main loop (tray_server.h); all calls and callbacks run there.
#pragma once
#include <gio/gio.h>

#include <functional>
#include <string>

namespace orb::platform {

class DesktopNotices {
public:
    // desktop_file: the launcher entry's file name ("kvorb.desktop"); on_balloon_click runs when
    // the notification service reports a click on our latest balloon.
    DesktopNotices(GDBusConnection* bus, std::string app_name, std::string desktop_file,
                   std::function<void()> on_balloon_click);
    ~DesktopNotices();
    DesktopNotices(const DesktopNotices&) = delete;
    DesktopNotices& operator=(const DesktopNotices&) = delete;

    // Shows a balloon (replacing our previous one), without sound, for timeout_ms.
    void Balloon(const std::string& title, const std::string& text, int timeout_ms);
    // active: progress value/100 shown; not active: the error state (urgent, last value kept).
    void Progress(bool active, int value);

    // "application://" + desktop file, as launchers match entries.
    const std::string& app_uri() const { return app_uri_; }

private:
    static void OnNotified(GObject* source, GAsyncResult* result, gpointer self);
    static void OnAction(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                         GVariant* params, gpointer self);
    static void EntryCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    GVariant* EntryProperties() const;

    GDBusConnection* bus_;
    std::string app_name_;
    std::string desktop_id_;
    std::string app_uri_;
    std::string entry_path_;
    std::function<void()> on_balloon_click_;
    GCancellable* cancellable_;
    unsigned action_sub_ = 0;
    unsigned entry_reg_ = 0;
    guint32 balloon_id_ = 0;          // id of our latest balloon, 0 before the first answer
    std::string notifier_owner_;      // unique name of the service that showed it
    double progress_ = 0.0;
    bool urgent_ = false;
    bool progress_set_ = false;
};

}  // namespace orb::platform
