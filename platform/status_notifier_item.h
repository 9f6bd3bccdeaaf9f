// The tray icon's notification-area item on the user's session bus: an
// org.kde.StatusNotifierItem at /StatusNotifierItem with a com.canonical.dbusmenu menu at
// /MenuBar, registered with the org.kde.StatusNotifierWatcher (and again whenever a new watcher
// appears). Lives on the tray server's main loop (tray_server.h); all calls and callbacks run there.
#pragma once
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/icon_pixmap.h"
#include "platform/tray_icon.h"

namespace orb::platform {

class StatusNotifierItem {
public:
    using EventSink = std::function<void(const TrayEvent&)>;
    using Done = std::function<void(bool ok, const std::string& reason)>;

    StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title, EventSink sink);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Exports the item and asks the watcher to show it; done runs once with the answer (false:
    // no watcher, it refused, or it knows no host that shows items).
    void Show(IconPixmap icon, std::string tooltip, std::vector<TrayMenuItem> menu, Done done);
    void SetTooltip(std::string tooltip);
    // Unexports the item and gives its bus name back.
    void Hide();
    bool shown() const { return shown_; }

    // The menu label of a text: underscores doubled (a single one would mark a mnemonic).
    static std::string MenuLabel(const std::string& text);

private:
    static void OnRegistered(GObject* source, GAsyncResult* result, gpointer self);
    static void OnHostChecked(GObject* source, GAsyncResult* result, gpointer self);
    static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void ItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* ItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer self);
    static void MenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* MenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer self);

    void Register();
    void Unexport();
    void Finish(bool ok, const std::string& reason);
    GVariant* PixmapVariant() const;
    GVariant* ItemProperties(std::int32_t id) const;  // nullptr for an unknown id
    bool HasItem(std::int32_t id) const;  // 0 is the menu's root
    bool MenuEvent(std::int32_t id, const char* event_id);

    GDBusConnection* bus_;
    std::string id_;
    std::string title_;
    EventSink sink_;
    IconPixmap icon_;
    std::string tooltip_;
    std::vector<TrayMenuItem> menu_;
    std::string bus_name_;
    unsigned item_reg_ = 0;
    unsigned menu_reg_ = 0;
    unsigned watcher_watch_ = 0;
    std::string watcher_owner_;
    bool shown_ = false;
    Done done_;                            // set while the first registration is answered
    GCancellable* cancellable_ = nullptr;  // ends the pending calls of the current Show
};

}  // namespace orb::platform
