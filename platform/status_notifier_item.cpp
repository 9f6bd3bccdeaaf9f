/*
 * Puts a tray icon and its menu on a D-Bus connection as two exported objects and turns the
 * desktop's calls on them into TrayEvents for the sink. Show exports the objects, claims a bus
 * name and registers it with the watcher; two asynchronous replies later the Done callback learns
 * the result. Hide takes all of this back and cancels replies still on their way. The GLib
 * callbacks get the object itself as their data, and no lock guards its members, so its methods
 * and the main context that delivers the callbacks belong on one thread.
 */
#include "platform/status_notifier_item.h"

#include <unistd.h>

#include "platform/text.h"

namespace orb::platform {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the object exported in Show and that
// property must use the same constant.
constexpr const char* kMenuPath = "/MenuBar";
// Serves both as the watcher's bus name and as the interface its methods are called on.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Also bounds the blocking calls in Show and Hide, which can hold up the calling thread for up to
// three seconds each.
constexpr int kCallTimeoutMs = 3000;

// Show picks the interfaces by position, item first and menu second, so their order here matters.
// GLib checks incoming calls against this text before a handler runs, which is why the handlers
// unpack their arguments without testing the types. A method or property added to a handler has to
// be declared here too, or its calls never arrive.
constexpr const char* kIntrospection = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
 </interface>
</node>)XML";

// Parsed on first use and kept for the life of the process, as both registrations and later calls
// refer to it.
GDBusNodeInfo* Introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// An empty array has no element to take its type from, so the type is given. The result is a
// floating reference, owned by whatever variant or reply it is put into.
GVariant* EmptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Answers the call and gives up the invocation, so the handler must return right after it. Being
// void, it can stand in the handlers' own return statements.
void ReturnError(GDBusMethodInvocation* invocation, const char* message) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", message);
}

// Together with the process id it makes each bus name unique: a second item in this process, or
// the same item shown again, gets a new number.
unsigned g_item_serial = 0;

}  // namespace

// Takes its own reference to the connection, which the destructor returns. The texts go through
// ValidUtf8 because D-Bus strings must be UTF-8.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title, EventSink sink)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      id_(ValidUtf8(id)),
      title_(ValidUtf8(title)),
      sink_(std::move(sink)) {
    // The watch runs for the object's whole life, not only while the item is shown. No handler is
    // given for the watcher's going away, so watcher_owner_ keeps the last owner and a new one can
    // be told from it.
    watcher_watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &StatusNotifierItem::OnWatcherAppeared, nullptr, this, nullptr);
}

// Hide still makes calls on the bus, so the reference is dropped last. The name watch ends before
// that, since its callback uses this object. A Done that is still waiting is destroyed without
// being called.
StatusNotifierItem::~StatusNotifierItem() {
    Hide();
    g_bus_unwatch_name(watcher_watch_);
    g_object_unref(bus_);
}

std::string StatusNotifierItem::MenuLabel(const std::string& text) {
    std::string out;
    // In a dbusmenu label a single underscore marks the access key, so a literal one is doubled:
    // "save_as" becomes "save__as". Going byte by byte works because no byte of a multi-byte UTF-8
    // character equals an underscore.
    for (char c : ValidUtf8(text)) {
        out.push_back(c);
        if (c == '_') out.push_back('_');
    }
    return out;
}

// Failures to export the objects or claim the name reach done before Show returns; the watcher's
// answer comes later, from the main loop.
void StatusNotifierItem::Show(IconPixmap icon, std::string tooltip, std::vector<TrayMenuItem> menu, Done done) {
    // Hide comes first, so that replies meant for the earlier showing are cancelled and cannot
    // complete the new one. A Done still waiting from that showing then gets false before the new
    // state is stored.
    Hide();
    if (done_) Finish(false, "shown anew");
    icon_ = std::move(icon);
    tooltip_ = ValidUtf8(tooltip);
    menu_.clear();
    // Ids travel as signed 32-bit numbers and 0 is the menu's root. Ids from 1 to 2147483647 are
    // kept; 0 or 0x80000000 would clash with the root or turn negative, so those entries are
    // dropped.
    for (auto& item : menu)
        if (item.id >= 1 && item.id <= 0x7FFFFFFFu) menu_.push_back(item);
    done_ = std::move(done);

    // The null third entry is the property setter: the properties can only be read.
    static const GDBusInterfaceVTable item_vtable = {&StatusNotifierItem::ItemCall, &StatusNotifierItem::ItemProperty,
                                                     nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {&StatusNotifierItem::MenuCall, &StatusNotifierItem::MenuProperty,
                                                     nullptr, {}};
    GError* error = nullptr;
    item_reg_ = g_dbus_connection_register_object(bus_, kItemPath, Introspection()->interfaces[0], &item_vtable, this,
                                                  nullptr, &error);
    // The menu is tried only when the item is in place, so error is filled at most once, as GLib
    // requires.
    if (item_reg_ != 0)
        menu_reg_ = g_dbus_connection_register_object(bus_, kMenuPath, Introspection()->interfaces[1], &menu_vtable,
                                                      this, nullptr, &error);
    if (item_reg_ == 0 || menu_reg_ == 0) {
        std::string reason = error ? error->message : "cannot export the item";
        g_clear_error(&error);
        // Handles a half-done export as well, because an id that is still 0 is skipped.
        Unexport();
        Finish(false, reason);
        return;
    }

    // The conventional well-known name of an item; hosts watch it to see the item go.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++g_item_serial);
    // Waits for the bus daemon's answer, since the name must be owned before it is handed to the
    // watcher.
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    // Stays 0 when the call fails or times out, so the test below covers that case together with a
    // name that is taken.
    guint32 answer = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    if (answer != 1 /* primary owner */) {
        std::string reason = error ? error->message : "the item's bus name is taken";
        g_clear_error(&error);
        // Hide releases whatever name is stored here, so a name that was not obtained must not
        // stay.
        bus_name_.clear();
        Unexport();
        Finish(false, reason);
        return;
    }
    // Set before the watcher has answered; the item can be read from here on, and SetTooltip sends
    // its signal.
    shown_ = true;
    // A new cancellable for each showing ties the pending replies to it: cancelling this one
    // leaves those of a later showing alone.
    cancellable_ = g_cancellable_new();
    Register();
}

// Used for the first registration and again for a restarted watcher. OnRegistered tells the two
// apart by whether done_ is still set. Without a running watcher the call fails instead of
// starting one.
void StatusNotifierItem::Register() {
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, cancellable_, &StatusNotifierItem::OnRegistered, this);
}

void StatusNotifierItem::OnRegistered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // This test stands before any use of data: after a cancel the StatusNotifierItem may already
    // be destroyed, and the callback still runs.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;  // the item is gone or shown anew
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (!reply) {
        std::string reason = error->message;
        g_error_free(error);
        // With done_ empty this was a repeated registration. Its failure has nobody to report to,
        // and the item stays exported.
        if (self->done_) {
            // Hide comes before Finish because the callback may call Show again, and a Hide after
            // it would take down the new item. For the same reason nothing touches self once
            // Finish has run.
            self->Hide();
            self->Finish(false, "the status notifier watcher refused the item: " + reason);
        }
        return;
    }
    g_variant_unref(reply);
    if (!self->done_) return;  // a registration with a new watcher
    // A watcher that knows no host shows nothing: the icon could never be clicked.
    g_dbus_connection_call(self->bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, self->cancellable_,
                           &StatusNotifierItem::OnHostChecked, self);
}

void StatusNotifierItem::OnHostChecked(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    bool host = true;  // a watcher without the property is taken at its word
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The reply wraps the property in a variant, unpacked just above. A value that is not a
        // boolean leaves host true, and so does a failed call.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    if (!host) {
        self->Hide();
        self->Finish(false, "no status notifier host is registered");
        return;
    }
    // The one place where a showing is reported as successful: the watcher took the item and did
    // not deny having a host.
    self->Finish(true, "");
}

void StatusNotifierItem::OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // The first owner seen is no change, as watcher_owner_ is still empty. If ":1.5" is followed
    // by ":1.90", the watcher was replaced. While done_ is set, the first registration is still
    // under way and no second one is sent.
    const bool changed = !self->watcher_owner_.empty() && self->watcher_owner_ != owner;
    self->watcher_owner_ = owner;
    // A restarted shell forgets its items; register with its new watcher.
    if (changed && self->shown_ && !self->done_) self->Register();
}

// The callback is moved out of the member before it runs, so it is called at most once and may
// itself call Show, which stores a new one.
void StatusNotifierItem::Finish(bool ok, const std::string& reason) {
    Done done = std::move(done_);
    // A moved-from std::function is in an unspecified state, so it is emptied by hand; other
    // methods test done_ to see whether a result is still due.
    done_ = nullptr;
    if (done) done(ok, reason);
}

// The signal carries no text; hosts answer it by reading the ToolTip property again. The text is
// therefore stored first. While hidden it is only stored, and the next Show replaces it.
void StatusNotifierItem::SetTooltip(std::string tooltip) {
    tooltip_ = ValidUtf8(tooltip);
    if (shown_)
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr,
                                      nullptr);
}

// Can be called in any state and more than once: each step tests whether there is something to
// undo. It does not call Done; the callers do that through Finish.
void StatusNotifierItem::Hide() {
    if (cancellable_) {
        // The callbacks of pending calls still run, later and with a cancelled error, which they
        // check before they use the object.
        g_cancellable_cancel(cancellable_);
        g_clear_object(&cancellable_);
    }
    Unexport();
    if (!bus_name_.empty()) {
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        // The answer itself is not looked at: whether the release succeeded or failed, the name is
        // forgotten.
        if (reply) g_variant_unref(reply);
        bus_name_.clear();
    }
    shown_ = false;
}

// Setting both ids back to 0 makes a second call harmless and lets Show use it after a partial
// export.
void StatusNotifierItem::Unexport() {
    if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
    if (menu_reg_) g_dbus_connection_unregister_object(bus_, menu_reg_);
    item_reg_ = menu_reg_ = 0;
}

// No width means no icon, sent as an empty list. Otherwise the list holds one size, and choosing
// or scaling is left to the host.
GVariant* StatusNotifierItem::PixmapVariant() const {
    if (icon_.width <= 0) return EmptyPixmaps();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // The pixels are copied as single bytes with no reordering, so argb must already be in the
    // order hosts expect: alpha, red, green, blue.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(), icon_.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", icon_.width, icon_.height, bytes);
    return g_variant_builder_end(&builder);
}

void StatusNotifierItem::ItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                  GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string name = method;
    // Both kinds of activation become the same event, so the sink cannot tell a secondary click
    // from a primary one.
    if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
        TrayEvent event;
        event.kind = name == "ContextMenu" ? TrayEventKind::ContextMenu : TrayEventKind::Activate;
        g_variant_get(params, "(ii)", &event.x, &event.y);
        // The caller is answered before the sink runs, so a slow handler does not keep the desktop
        // waiting. The sink may also hide the item, as nothing here uses self after it.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (self->sink_) self->sink_(event);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);  // Scroll: nothing to do
}

// The variants returned are floating and GLib takes them over. A null result has to come with
// error set, which the last lines do.
GVariant* StatusNotifierItem::ItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id_.c_str());
    if (p == "Title") return g_variant_new_string(self->title_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return self->PixmapVariant();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return EmptyPixmaps();
    if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
        return g_variant_new_string("");
    // The four fields are icon name, pixmaps, title and description. The tooltip text goes into
    // the title, and the rest is left empty.
    if (p == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", EmptyPixmaps(), self->tooltip_.c_str(), "");
    // With false, hosts send Activate on a primary click; with true they would open the menu
    // instead.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// Builds the property map that GetLayout, GetGroupProperties and GetProperty share. Null means an
// unknown id, which each of them handles in its own way. The map is a floating reference that the
// caller must pass on or free.
GVariant* StatusNotifierItem::ItemProperties(std::int32_t id) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        // The root has no label of its own; this property tells the host that it has children to
        // show.
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&props);
    }
    for (const auto& item : menu_) {
        if (static_cast<std::int32_t>(item.id) != id) continue;
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(MenuLabel(item.text).c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        return g_variant_builder_end(&props);
    }
    // A builder that is never ended must be cleared, or what it allocated would leak.
    g_variant_builder_clear(&props);
    return nullptr;
}

bool StatusNotifierItem::HasItem(std::int32_t id) const {
    if (id == 0) return true;
    for (const auto& item : menu_)
        if (static_cast<std::int32_t>(item.id) == id) return true;
    return false;
}

// Tells whether the id is known, not whether something was done: the root and events such as
// "hovered" give true without reaching the sink. A negative id gives false.
bool StatusNotifierItem::MenuEvent(std::int32_t id, const char* event_id) {
    if (id <= 0) return id == 0;
    for (const auto& item : menu_) {
        if (static_cast<std::int32_t>(item.id) != id) continue;
        if (g_strcmp0(event_id, "clicked") == 0 && sink_) {
            TrayEvent event;
            event.kind = TrayEventKind::MenuItem;
            event.item_id = item.id;
            // The sink may call Show, which empties menu_ and ends the life of item. The loop is
            // therefore left right after this, without another look at the list.
            sink_(event);
        }
        return true;
    }
    return false;
}

void StatusNotifierItem::MenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                  GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string name = method;
    if (name == "GetLayout") {
        gint32 parent = 0, depth = 0;
        // The null skips the list of wanted property names, so the reply holds the full set
        // whatever the host asked for.
        g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
        GVariant* props = self->ItemProperties(parent);
        if (!props) return ReturnError(invocation, "unknown menu item");
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        // The menu is flat, so only the root has children. Depth 0 asks for the root alone; 1, or
        // -1 for the whole tree, gives the same list of items. Each child carries an empty list of
        // its own.
        if (parent == 0 && depth != 0) {
            for (const auto& item : self->menu_) {
                GVariant* child = g_variant_new("(i@a{sv}@av)", static_cast<gint32>(item.id),
                                                self->ItemProperties(static_cast<std::int32_t>(item.id)),
                                                g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
                g_variant_builder_add(&children, "v", child);
            }
        }
        // The reply takes over props and ends the children builder, so neither is freed here. The
        // revision can stay at 1, as no layout update is ever signalled.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u(i@a{sv}av))", 1u, parent, props, &children));
        return;
    }
    if (name == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(ai@as)", &ids, nullptr);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        // Ids that are not in the menu are left out of the reply rather than failing the whole
        // request.
        while (g_variant_iter_next(ids, "i", &id)) {
            if (GVariant* props = self->ItemProperties(id)) g_variant_builder_add(&out, "(i@a{sv})", id, props);
        }
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        return;
    }
    if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* key = nullptr;
        // The & makes key point into params instead of copying it, so it needs no free and is used
        // only before the reply is sent.
        g_variant_get(params, "(i&s)", &id, &key);
        GVariant* props = self->ItemProperties(id);
        GVariant* value = props ? g_variant_lookup_value(props, key, nullptr) : nullptr;
        // The map is never put into a reply here, so its floating reference is first made a real
        // one and then dropped. The value looked up has its own reference and outlives it.
        if (props) g_variant_unref(g_variant_ref_sink(props));
        if (!value) return ReturnError(invocation, "unknown menu item or property");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
    }
    if (name == "Event") {
        gint32 id = 0;
        const gchar* event_id = nullptr;
        g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
        // Copied because answering the call releases the invocation, and with it the parameters
        // that event_id points into.
        std::string event = event_id;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        self->MenuEvent(id, event.c_str());
        return;
    }
    if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        // The events are copied out first, since their texts belong to params and are needed after
        // the reply.
        std::vector<std::pair<gint32, std::string>> chosen;
        gint32 id = 0;
        const gchar* event_id = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) chosen.emplace_back(id, event_id);
        g_variant_iter_free(events);
        std::vector<gint32> unknown;
        // The unknown ids are collected before any event runs, so the answer reflects the menu as
        // the host saw it and not as a handler may have changed it.
        for (const auto& [item, ev] : chosen)
            if (!self->HasItem(item)) unknown.push_back(item);
        for (gint32 item : unknown) g_variant_builder_add(&errors, "i", item);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        // The clicks run after the reply, in the order they came. Each id is looked up again, and
        // an unknown one does nothing.
        for (const auto& [item, ev] : chosen) self->MenuEvent(item, ev.c_str());
        return;
    }
    if (name == "AboutToShow") {
        // The menu changes only through Show, never at the moment it opens, so there is nothing to
        // fetch again.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (name == "AboutToShowGroup") {
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(ai)", &ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id)) {
            if (!self->HasItem(id)) g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(ids);
        // The first list, of menus that need an update, is empty for the same reason; the second
        // names the ids that are not in the menu.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
        return;
    }
    ReturnError(invocation, "unknown method");
}

// These answers are the same for every item, so the object pointer is left unused.
GVariant* StatusNotifierItem::MenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* name, GError** error, gpointer) {
    const std::string p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // The length 0 lets the pointer be null; with -1 GLib would search for the end of the array.
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

}  // namespace orb::platform
