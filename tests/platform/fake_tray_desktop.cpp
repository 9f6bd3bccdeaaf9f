// A stand-in desktop for the tray tests, run as the desktop user on the test's session bus: a
// StatusNotifierWatcher (optional) that reads back what an item exports, a notification service,
// and a listener for launcher-entry signals. It reports what it sees as lines on descriptor 3
// and takes commands from there:
//
//   activate X Y | context X Y | menu ID | balloon-click | spoof-click | new-watcher
//
// new-watcher hands the watcher's name to a new connection, as a restarted shell does.
//
// Options: --no-watcher (own no watcher), --no-host (the watcher knows no host).
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kChannel = 3;
constexpr guint32 kBalloonId = 7;

GDBusConnection* g_bus = nullptr;
std::string g_item;  // bus name of the registered item
bool g_host = true;
std::string g_input;

void Report(const std::string& line) {
    std::string out = line + "\n";
    if (write(kChannel, out.data(), out.size()) < 0) _exit(1);
}

GVariant* ItemGet(const char* property) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(g_bus, g_item.c_str(), "/StatusNotifierItem",
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (!reply) {
        Report(std::string("error get ") + property + ": " + error->message);
        g_error_free(error);
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::string Str(GVariant* v) {
    std::string s = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "?";
    if (v) g_variant_unref(v);
    return s;
}

std::string Tooltip() {
    GVariant* tip = ItemGet("ToolTip");
    if (!tip) return "?";
    const gchar* title = nullptr;
    g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(tip);
    return out;
}

// "item <Id>|<Title>|<w>x<h>|<first pixel ARGB>|<tooltip>|<menu: id:label,...>"
gboolean ReadItem(gpointer) {
    std::string line = "item " + Str(ItemGet("Id")) + "|" + Str(ItemGet("Title")) + "|";
    if (GVariant* pixmaps = ItemGet("IconPixmap")) {
        GVariantIter iter;
        g_variant_iter_init(&iter, pixmaps);
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        if (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
            gsize n = 0;
            auto* p = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
            char pixel[16] = "-";
            if (n >= 4) std::snprintf(pixel, sizeof pixel, "%02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
            line += std::to_string(w) + "x" + std::to_string(h) + "|" + pixel + "|";
            g_variant_unref(bytes);
        } else {
            line += "none|-|";
        }
        g_variant_unref(pixmaps);
    }
    line += Tooltip() + "|";
    std::string menu_path = "?";
    if (GVariant* m = ItemGet("Menu")) {
        menu_path = g_variant_get_string(m, nullptr);
        g_variant_unref(m);
    }
    GVariant* layout = g_dbus_connection_call_sync(
        g_bus, g_item.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (layout) {
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
            const gchar* label = "";
            g_variant_lookup(props, "label", "&s", &label);
            line += (i ? "," : "") + std::to_string(id) + ":" + label;
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
    } else {
        line += "no-menu";
    }
    Report(line);
    return G_SOURCE_REMOVE;
}

void OnToolTip(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
    Report("tooltip " + Tooltip());
}

void OnItemVanished(GDBusConnection*, const gchar* name, gpointer) { Report(std::string("vanished ") + name); }
void OnPeerGone(GDBusConnection*, const gchar* name, gpointer) { Report(std::string("gone ") + name); }

void WatcherCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        g_item = service[0] == '/' ? sender : service;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        Report("registered " + g_item);
        g_dbus_connection_signal_subscribe(g_bus, g_item.c_str(), "org.kde.StatusNotifierItem", "NewToolTip",
                                           "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnToolTip,
                                           nullptr, nullptr);
        g_bus_watch_name_on_connection(g_bus, g_item.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                       OnItemVanished, nullptr, nullptr);
        // The registering connection itself: it closes when the helper process ends.
        g_bus_watch_name_on_connection(g_bus, sender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, OnPeerGone, nullptr,
                                       nullptr);
        g_idle_add(ReadItem, nullptr);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* WatcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(g_host);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

void NotifyCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "Notify") == 0) {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariant* hints = nullptr;
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, &hints,
                      &timeout);
        gboolean quiet = FALSE;
        const gchar* entry = "";
        g_variant_lookup(hints, "suppress-sound", "b", &quiet);
        g_variant_lookup(hints, "desktop-entry", "&s", &entry);
        Report(std::string("notify ") + app + "|" + summary + "|" + body + "|" + std::to_string(timeout) + "|" +
               (quiet ? "quiet" : "sound") + "|" + entry);
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", kBalloonId));
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

void OnUpdate(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer) {
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    gdouble progress = -1;
    gboolean visible = FALSE, urgent = FALSE;
    g_variant_lookup(props, "progress", "d", &progress);
    g_variant_lookup(props, "progress-visible", "b", &visible);
    g_variant_lookup(props, "urgent", "b", &urgent);
    char line[512];
    std::snprintf(line, sizeof line, "update %s|%.2f|%d|%d", uri, progress, visible ? 1 : 0, urgent ? 1 : 0);
    Report(line);
    g_variant_unref(props);
}

void CallItem(const char* path, const char* iface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(g_bus, g_item.c_str(), path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    Report(std::string("called ") + method + (error ? std::string(" error ") + error->message : ""));
    g_clear_error(&error);
}

void EmitClick(GDBusConnection* from) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", kBalloonId, "default"), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
}

bool Own(GDBusConnection* bus, const char* name);
GDBusConnection* NewConnection();
void ExportWatcher(GDBusConnection* bus);

void Command(const std::string& line) {
    int x = 0, y = 0, id = 0;
    if (std::sscanf(line.c_str(), "activate %d %d", &x, &y) == 2) {
        CallItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y));
    } else if (std::sscanf(line.c_str(), "context %d %d", &x, &y) == 2) {
        CallItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", x, y));
    } else if (std::sscanf(line.c_str(), "menu %d", &id) == 1) {
        CallItem("/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    } else if (line == "balloon-click") {
        EmitClick(g_bus);
        Report("clicked balloon");
    } else if (line == "spoof-click") {
        // Another peer of the same user sends the signal under the service's name.
        if (GDBusConnection* other = NewConnection()) {
            EmitClick(other);
            g_object_unref(other);
        }
        Report("clicked spoof");
    } else if (line == "new-watcher") {
        GDBusConnection* next = NewConnection();  // kept for the rest of the run
        ExportWatcher(next);
        GVariant* reply = g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        Report(next && Own(next, "org.kde.StatusNotifierWatcher") ? "watcher replaced" : "error new watcher");
    }
}

gboolean OnChannel(gint fd, GIOCondition, gpointer loop) {
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }
    g_input.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = g_input.find('\n')) != std::string::npos;) {
        std::string line = g_input.substr(0, nl);
        g_input.erase(0, nl + 1);
        Command(line);
    }
    return G_SOURCE_CONTINUE;
}

bool Own(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    guint32 answer = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    return answer == 1;
}

GDBusNodeInfo* g_info = nullptr;

GDBusConnection* NewConnection() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus;
}

void ExportWatcher(GDBusConnection* bus) {
    static const GDBusInterfaceVTable watcher_vtable = {WatcherCall, WatcherProperty, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", g_info->interfaces[0], &watcher_vtable, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    bool watcher = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-watcher") == 0) watcher = false;
        if (std::strcmp(argv[i], "--no-host") == 0) g_host = false;
    }
    GError* error = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g_bus) {
        Report(std::string("error bus ") + error->message);
        return 1;
    }
    g_info = g_dbus_node_info_new_for_xml(
        R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 </interface>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
 </interface>
</node>)XML",
        nullptr);
    static const GDBusInterfaceVTable notify_vtable = {NotifyCall, nullptr, nullptr, {}};
    if (watcher) {
        ExportWatcher(g_bus);
        if (!Own(g_bus, "org.kde.StatusNotifierWatcher")) Report("error own watcher");
    }
    g_dbus_connection_register_object(g_bus, "/org/freedesktop/Notifications", g_info->interfaces[1], &notify_vtable,
                                      nullptr, nullptr, nullptr);
    if (!Own(g_bus, "org.freedesktop.Notifications")) Report("error own notifications");
    g_dbus_connection_signal_subscribe(g_bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnUpdate, nullptr, nullptr);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(kChannel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnChannel, loop);
    Report("ready");
    g_main_loop_run(loop);
    return 0;
}
