/*
 * Talks to the desktop over D-Bus in two separate ways: balloons with click reports, and progress
 * for a launcher entry. Balloon sends an asynchronous Notify call; its reply, handled in
 * OnNotified, records the balloon's id and the service's unique bus name, and OnAction compares a
 * click with both before it runs the callback. Progress stores its state and broadcasts it, and
 * EntryCall answers queries from that same state. GLib holds raw pointers to the object for its
 * callbacks, so the destructor has to detach it from the connection.
 */
#include "platform/desktop_notices.h"

#include <algorithm>

#include "platform/text.h"

namespace orb::platform {

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kEntryInterface = "com.canonical.Unity.LauncherEntry";

// The out arguments of Query have to keep matching the (sa{sv}) tuple EntryCall returns, because
// GLib checks replies against this description.
constexpr const char* kEntryIntrospection = R"XML(<node>
 <interface name="com.canonical.Unity.LauncherEntry">
  <method name="Query"><arg name="app_uri" type="s" direction="out"/><arg name="properties" type="a{sv}" direction="out"/></method>
  <signal name="Update"><arg name="app_uri" type="s"/><arg name="properties" type="a{sv}"/></signal>
 </interface>
</node>)XML";

}  // namespace

DesktopNotices::DesktopNotices(GDBusConnection* bus, std::string app_name, std::string desktop_file,
                               std::function<void()> on_balloon_click)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      app_name_(ValidUtf8(app_name)),
      on_balloon_click_(std::move(on_balloon_click)),
      cancellable_(g_cancellable_new()) {
    desktop_file = ValidUtf8(desktop_file);
    app_uri_ = "application://" + desktop_file;
    const std::string suffix = ".desktop";
    desktop_id_ = desktop_file;
    // A name that is nothing but the suffix is kept whole, since stripping it would leave an empty
    // id; kvorb.desktop becomes kvorb.
    if (desktop_id_.size() > suffix.size() && desktop_id_.ends_with(suffix))
        desktop_id_.resize(desktop_id_.size() - suffix.size());
    // Launchers take the entry from any object path; make ours stable per application.
    entry_path_ = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(app_uri_.c_str()));

    action_sub_ = g_dbus_connection_signal_subscribe(bus_, kNotifyName, kNotifyName, "ActionInvoked", kNotifyPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &DesktopNotices::OnAction,
                                                     this, nullptr);
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kEntryIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&DesktopNotices::EntryCall, nullptr, nullptr, {}};
    entry_reg_ = g_dbus_connection_register_object(bus_, entry_path_.c_str(), info->interfaces[0], &vtable, this,
                                                   nullptr, nullptr);
}

DesktopNotices::~DesktopNotices() {
    // A Notify call still under way may reach OnNotified after the object is gone; cancelling
    // makes it finish with an error, and that path returns without touching the object.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_dbus_connection_signal_unsubscribe(bus_, action_sub_);
    if (entry_reg_) g_dbus_connection_unregister_object(bus_, entry_reg_);
    g_object_unref(bus_);
}

void DesktopNotices::Balloon(const std::string& title, const std::string& text, int timeout_ms) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions come in pairs of key and label. The key default stands for a click on the balloon
    // itself, and OnAction looks for the same word.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (!desktop_id_.empty())
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_id_.c_str()));
    const std::string summary = ValidUtf8(title);
    const std::string body = ValidUtf8(text);
    // Passing the last id asks the service to replace that balloon; 0, before a first reply, asks
    // for a new one. The call consumes both builders, so they need no clearing. A negative timeout
    // is raised to 0, which the notification standard reads as no expiry. The 5000 limits the wait
    // for the reply, in milliseconds.
    g_dbus_connection_call(bus_, kNotifyName, kNotifyPath, kNotifyName, "Notify",
                           g_variant_new("(susssasa{sv}i)", app_name_.c_str(), balloon_id_, "", summary.c_str(),
                                         body.c_str(), &actions, &hints, std::max(timeout_ms, 0)),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
                           &DesktopNotices::OnNotified, this);
}

void DesktopNotices::OnNotified(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        g_error_free(error);  // cancelled, or no notification service: the balloon is lost
        return;
    }
    auto* self = static_cast<DesktopNotices*>(data);
    g_variant_get(reply, "(u)", &self->balloon_id_);
    g_variant_unref(reply);
    // Clicks count only from the service that showed the balloon, not from any peer that sends a
    // signal of the same name.
    GVariant* owner = g_dbus_connection_call_sync(self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kNotifyName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    // Cleared first, so that a failed lookup leaves no owner and OnAction then ignores clicks,
    // instead of comparing them with the name from an earlier balloon.
    self->notifier_owner_.clear();
    if (owner) {
        const gchar* name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        self->notifier_owner_ = name;
        g_variant_unref(owner);
    }
}

void DesktopNotices::OnAction(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer data) {
    auto* self = static_cast<DesktopNotices*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    // An id of 0 means no balloon has been confirmed yet, so a signal carrying 0 must not match by
    // accident.
    if (self->balloon_id_ == 0 || id != self->balloon_id_ || g_strcmp0(action, "default") != 0) return;
    if (self->notifier_owner_.empty() || g_strcmp0(sender, self->notifier_owner_.c_str()) != 0) return;
    if (self->on_balloon_click_) self->on_balloon_click_();
}

// Returns a floating variant, which both callers pass straight to g_variant_new through the @
// format; that takes ownership, so the callers release nothing.
GVariant* DesktopNotices::EntryProperties() const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(progress_));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(progress_set_));
    g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(urgent_));
    return g_variant_builder_end(&props);
}

void DesktopNotices::Progress(bool active, int value) {
    // 150 is clamped to 100 and stored as 1.0; 42 becomes 0.42. When not active the value stays,
    // so the error state shows where progress stopped.
    if (active) progress_ = std::clamp(value, 0, 100) / 100.0;
    urgent_ = !active;
    progress_set_ = true;
    g_dbus_connection_emit_signal(bus_, nullptr, entry_path_.c_str(), kEntryInterface, "Update",
                                  g_variant_new("(s@a{sv})", app_uri_.c_str(), EntryProperties()), nullptr);
}

// The method name is not examined: the registered description offers Query alone, and GLib turns
// down other methods before they get here.
void DesktopNotices::EntryCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                               GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DesktopNotices*>(data);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(s@a{sv})", self->app_uri_.c_str(), self->EntryProperties()));
}

}  // namespace orb::platform
