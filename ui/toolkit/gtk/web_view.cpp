/*
 * Shows web pages inside a Gtk window for a CWebBrowserUI and reports back to it how each load
 * ended. Navigate records the origin it was asked for and starts the load; the signal handlers
 * then judge the load's steps and turn them into the control's callbacks. Three fields tie them
 * together: bridge_origin_ limits where the page may go and who may call the program,
 * program_load_ tells the program's loads from the page's, and load_failed_ keeps one failure from
 * being reported twice or followed by a completion. InvokeFunction goes the other way, calling a
 * function of the page and waiting for it.
 */
#include "ui/toolkit/gtk/web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cassert>
#include <cctype>

#include "platform/web_engine.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/gtk/web_bridge.h"
#include "ui/toolkit/gtk/web_context.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/paint_manager.h"
#include "ui/toolkit/window.h"

namespace orb::ui {
namespace {

// Tested against the control's OnHostInfo at each Navigate to an allowed address.
constexpr std::uint32_t kHostNoScrollBars = 0x8;
constexpr int kScriptCallTimeoutMs = 5000;
// The WebKitBrowserView of a WebKitWebView, for handlers whose user data is the web view.
constexpr const char* kSelfKey = "orb-browser-view";

constexpr const char* kNoScrollBarsCss = "::-webkit-scrollbar { display: none; width: 0; height: 0; }";

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Accepts names such as "a1", "_x" and "$"; refuses "", "1a" and "a.b", so a call can name a
// direct property of window but no path or expression.
bool IsIdentifier(const std::string& name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool ok = std::isalpha(c) || c == '_' || c == '$' || (i > 0 && std::isdigit(c));
        if (!ok) return false;
    }
    return true;
}

// The views alive now, oldest first (main thread).
std::vector<WebKitWebView*>& LiveViews() {
    static std::vector<WebKitWebView*> views;
    return views;
}

bool IsHttpScheme(const std::string& url) {
    const std::string head = Lower(url.substr(0, 8));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

}  // namespace

std::string WebOrigin(const std::string& url) {
    if (!IsHttpScheme(url)) return {};
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    std::string origin;
    const char* host = g_uri_get_host(uri);
    if (host && *host) {
        const std::string scheme = Lower(g_uri_get_scheme(uri));
        int port = g_uri_get_port(uri);
        if (port < 0) port = scheme == "https" ? 443 : 80;
        origin = scheme + "://" + Lower(host) + ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return origin;
}

// The match on about:blank is exact; other addresses need a web origin, which rules out file:,
// data: and javascript: ones.
bool IsAllowedWebAddress(const std::string& url) { return url == "about:blank" || !WebOrigin(url).empty(); }

// Signal handlers of the web view; user data is the WebKitBrowserView.
struct WebKitBrowserView::Signals {
    // TRUE means the decision was made here; FALSE leaves it to WebKit's default. A load can be
    // stopped at two stages: by its address before the request is sent, and by its response before
    // anything of it is shown.
    static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        auto* self = static_cast<WebKitBrowserView*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                const std::string target = uri ? uri : "";
                // about:srcdoc is the address of a frame whose content is written inline in its
                // parent page. Navigate does not accept it, so it is allowed here separately.
                if (IsAllowedWebAddress(target) || target == "about:srcdoc") return FALSE;
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
                const bool main = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
                if (main && !self->program_load_) {
                    // The top frame stays on the origin the program navigated to: a page that
                    // moves it elsewhere is stopped before the other page is shown (the page
                    // stays). The program's own load may be redirected.
                    const char* uri = webkit_uri_response_get_uri(response);
                    const std::string target = uri ? uri : "";
                    if (WebOrigin(target) != self->bridge_origin_) {
                        self->load_failed_ = true;  // its end is no failure of the page shown
                        webkit_policy_decision_ignore(decision);
                        self->control_.OnNavigationRefused(target);
                        return TRUE;
                    }
                }
                const guint status = webkit_uri_response_get_status_code(response);
                // This covers the main page alone: a 404 for it is reported as a failed
                // navigation, while a 404 inside a frame passes on to the type check below.
                if (main && status >= 400) {
                    // The server's error page is not shown; the page counts as failed.
                    const char* uri = webkit_uri_response_get_uri(response);
                    self->load_failed_ = true;
                    webkit_policy_decision_ignore(decision);
                    self->control_.OnNavigateError(uri ? uri : "", true);
                    return TRUE;
                }
                // load_failed_ is left unset here, so for a main page the load-failed signal that
                // follows still reports the error.
                if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
                    webkit_policy_decision_ignore(decision);  // would be a download
                    return TRUE;
                }
                return FALSE;
            }
            default:
                return FALSE;
        }
    }

    // Keeps the flags of the current load and reports its completion. WebKit sends the finished
    // event after a failed load too, so load_failed_ is what separates the two.
    static void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitBrowserView*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            // Whose load this is: the program's own (Navigate) or one the page started.
            const char* uri = webkit_web_view_get_uri(view);
            const std::string target = uri ? uri : "";
            if (!target.empty() && target != "about:blank") {
                // The mark set by Navigate is used up by the first load with a real address. For
                // example, Navigate leads to program_load_ true; when that page later moves
                // itself, the next start finds no mark and program_load_ becomes false.
                self->program_load_ = self->program_load_pending_;
                self->program_load_pending_ = false;
            }
        }
        if (event == WEBKIT_LOAD_STARTED) {
            self->load_failed_ = false;
        } else if (event == WEBKIT_LOAD_FINISHED && !self->load_failed_) {
            const char* uri = webkit_web_view_get_uri(view);
            self->control_.OnDocumentComplete(uri ? uri : "");
        }
    }

    // Reports a failed main load unless it was cancelled, as by a newer load or a stop, or was
    // already reported by DecidePolicy.
    static gboolean LoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<WebKitBrowserView*>(data);
        const bool replaced = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
        // Must be worked out before load_failed_ is set below, or a policy stop that nobody has
        // reported yet would count as reported.
        const bool already_reported =
            self->load_failed_ &&
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
        self->load_failed_ = true;
        if (!replaced && !already_reported) self->control_.OnNavigateError(uri ? uri : "", true);
        return TRUE;  // no error page of the engine's own
    }

    // Runs for parts of a page such as images and scripts, and reports them with false, meaning
    // the page itself did not fail. The view is looked up through kSelfKey, which the destructor
    // clears, so a late failure finds null and is dropped.
    static void ResourceFailed(WebKitWebResource* resource, GError* error, gpointer view) {
        auto* self = static_cast<WebKitBrowserView*>(g_object_get_data(G_OBJECT(view), kSelfKey));
        if (!self) return;
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
        if (resource == webkit_web_view_get_main_resource(self->view_)) return;  // LoadFailed reports it
        const char* uri = webkit_web_resource_get_uri(resource);
        self->control_.OnNavigateError(uri ? uri : "", false);
    }

    static void ResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
        // Tied to the web view: the connection goes with it.
        g_signal_connect_object(resource, "failed", G_CALLBACK(ResourceFailed), view, GConnectFlags(0));
    }

    // The page's process ended (a crash, out of memory): the page is gone, as a failed load.
    static void WebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<WebKitBrowserView*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        self->load_failed_ = true;
        self->control_.OnNavigateError(uri ? uri : "", true);
    }

    static gboolean ContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
        // TRUE keeps WebKit's menu from opening.
        return static_cast<WebKitBrowserView*>(data)->control_.OnContextMenu() ? TRUE : FALSE;
    }

    static gboolean PermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        // Denied without asking the user, whatever the page wanted, for example its location or
        // the camera.
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // Returning null gives the page no new view, so window.open has nothing to open into.
    static GtkWidget* Create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    // Before the page sees the press: the window's caption (the banner of a page the user
    // drags the window by) moves the window.
    static gboolean ButtonPress(GtkWidget* widget, GdkEventButton* e, gpointer data) {
        auto* self = static_cast<WebKitBrowserView*>(data);
        // The second press of a double click arrives with another event type and goes to the page.
        if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
        CPaintManagerUI* pm = self->control_.GetManager();
        WindowImplBase* window = pm ? pm->GetWindow() : nullptr;
        if (!window) return FALSE;
        int x = 0, y = 0;
        // The hit test is given a point relative to the host, not the view. With the view at (10,
        // 40), a press at (5, 6) inside it becomes (15, 46).
        gtk_widget_translate_coordinates(widget, self->host_, static_cast<int>(e->x), static_cast<int>(e->y), &x, &y);
        const Point p{x, y};
        if (window->OnNcHitTest(p) != HitTest::Caption) return FALSE;
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        // For a widget that is not inside a window, GTK returns the topmost parent it finds, which
        // need not be a window.
        if (!GTK_IS_WINDOW(top)) return FALSE;
        gtk_window_begin_move_drag(GTK_WINDOW(top), static_cast<int>(e->button), static_cast<int>(e->x_root),
                                   static_cast<int>(e->y_root), e->time);
        return TRUE;
    }
};

// Builds the web view with its own content manager, so scripts, style sheets and the bridge stay
// separate from those of other views even when the web process is shared. The view sits in the
// host at (0, 0) until SetBounds moves it.
WebKitBrowserView::WebKitBrowserView(CWebBrowserUI& control, GtkWidget* host)
    : control_(control), host_(host), alive_(std::make_shared<bool>(true)) {
    assert(IsMainThread());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // A view made while another lives is its related view: both pages share one web process.
    WebKitWebView* related = LiveViews().empty() ? nullptr : LiveViews().front();
    // A related view takes its web context from the other view, so the shared context is passed
    // only when no view is alive.
    view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                   content, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedWebContext(),
                                                   "user-content-manager", content, nullptr));
    LiveViews().push_back(view_);
    // Takes a reference of our own beside the container's, so view_ stays valid in the destructor
    // after gtk_widget_destroy.
    g_object_ref_sink(view_);
    g_object_set_data(G_OBJECT(view_), kSelfKey, this);
    bridge_ = std::make_unique<WebBridge>(content, [this](const std::string& message, std::unique_ptr<WebBridge::Call> call) {
        const char* uri = webkit_web_view_get_uri(view_);
        // Checked at each call against the address shown at that moment. A program load that was
        // redirected to another origin may be displayed, but its calls are refused, because
        // bridge_origin_ is still the one asked for. An empty bridge_origin_, as after
        // about:blank, refuses all calls.
        if (bridge_origin_.empty() || WebOrigin(uri ? uri : "") != bridge_origin_) {
            call->Refuse();
            return;
        }
        // std::function needs a copyable capture, which a unique_ptr is not. When the last copy of
        // the callback goes without a reply, the call is destroyed and so refused.
        std::shared_ptr<WebBridge::Call> pending(std::move(call));
        control_.OnExternalCall(message, [pending](const std::string& reply) { pending->Reply(reply); });
    });
    // The view and the bridge hold their own references from here on.
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Two small pages: drawing without the GPU path keeps the web process small.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::DecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::LoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(Signals::LoadFailed), this);
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(Signals::ResourceLoadStarted), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(Signals::ContextMenu), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(Signals::PermissionRequest), this);
    g_signal_connect(view_, "create", G_CALLBACK(Signals::Create), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(Signals::ButtonPress), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::WebProcessTerminated), this);

    gtk_fixed_put(GTK_FIXED(host_), GTK_WIDGET(view_), 0, 0);
    // A show_all on the window skips this widget, so the view appears through SetVisible alone.
    gtk_widget_set_no_show_all(GTK_WIDGET(view_), TRUE);
}

// The order matters. The view leaves the live list first, so no new view is related to a dying
// one. Its signals are cut before loading is stopped and the widget destroyed, as both can raise
// signals that would reach a half-destroyed object. Clearing alive_ tells the posted task in
// Navigate and a waiting InvokeFunction that this object is gone.
WebKitBrowserView::~WebKitBrowserView() {
    assert(IsMainThread());
    *alive_ = false;
    auto& live = LiveViews();
    live.erase(std::remove(live.begin(), live.end(), view_), live.end());
    g_object_set_data(G_OBJECT(view_), kSelfKey, nullptr);
    g_signal_handlers_disconnect_by_data(view_, this);
    bridge_.reset();
    webkit_web_view_stop_loading(view_);
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
}

// Starts a load and returns at once; the outcome comes later through the control's callbacks. A
// refused address also stops the current load and closes the bridge to the page still shown.
void WebKitBrowserView::Navigate(const std::string& url) {
    assert(IsMainThread());
    if (!IsAllowedWebAddress(url)) {
        // Told from the main loop, as every other navigation outcome.
        bridge_origin_.clear();
        webkit_web_view_stop_loading(view_);
        std::weak_ptr<bool> alive = alive_;
        CWebBrowserUI* control = &control_;
        // The view may be destroyed before this task runs. The weak pointer shows that without
        // touching the view, and control is used only if the view is still alive.
        InvokeOnMain([alive, control, url] {
            auto a = alive.lock();
            if (a && *a) control->OnNavigateError(url, true);
        });
        return;
    }
    // Both fields are set before the load begins, because the signal handlers read them. From here
    // on, a page still shown from another origin can no longer call the program.
    bridge_origin_ = WebOrigin(url);
    program_load_pending_ = true;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    // Style sheets outlast a navigation, so the old one is removed first; otherwise they would
    // pile up and a changed OnHostInfo would not take effect.
    webkit_user_content_manager_remove_all_style_sheets(content);
    if (control_.OnHostInfo() & kHostNoScrollBars) {
        WebKitUserStyleSheet* css =
            webkit_user_style_sheet_new(kNoScrollBarsCss, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, css);
        webkit_user_style_sheet_unref(css);
    }
    webkit_web_view_load_uri(view_, url.c_str());
}

// Calls a global function of the page and waits for it, running the main loop meanwhile. Other
// events are handled during the wait, so the page, the control and even this view may change or go
// away before it returns. True means the function ran without throwing; its return value is
// dropped. After false, script_error_ holds the reason, unless the view was destroyed.
bool WebKitBrowserView::InvokeFunction(const std::string& name, const std::vector<std::string>& args) {
    assert(IsMainThread());
    script_error_.clear();
    const char* uri = webkit_web_view_get_uri(view_);
    // about:blank has no web origin and so counts as no page.
    if (!uri || WebOrigin(uri).empty()) {
        script_error_ = "no page";
        return false;
    }
    if (!IsIdentifier(name)) {
        script_error_ = "not a function name";
        return false;
    }
    // The arguments travel as a0, a1, ... (the call's argument dictionary holds plain values).
    std::string body = "var f = window[name]; if (typeof f !== 'function') throw new TypeError(name + ' is not a function');"
                       " f.call(window";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    // Two arguments "x" and "y" give the body the ending "f.call(window, a0, a1); return true;".
    // Their text travels in the dictionary and never becomes part of the script, so quotes and
    // line breaks in it need no escaping. GVariant strings must be valid UTF-8.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string key = "a" + std::to_string(i);
        body += ", " + key;
        g_variant_dict_insert(&dict, key.c_str(), "s", args[i].c_str());
    }
    body += "); return true;";

    struct Wait {
        bool done = false;
        bool ok = false;
        bool timed_out = false;
        std::string error;
    };
    // Shared by this function, the script's callback and the timer, each with its own pointer. An
    // answer that comes after the timeout still writes to live memory, and the last holder frees
    // it.
    auto wait = std::make_shared<Wait>();
    auto* holder = new std::shared_ptr<Wait>(wait);
    // The null world name runs the body in the page's own world, where the page's functions are
    // defined.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the heap-allocated pointer passed as user data, so it is freed when the
            // callback ends.
            std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            (*w)->done = true;
            (*w)->ok = value != nullptr;
            if (error) {
                (*w)->error = error->message;
                g_error_free(error);
            }
            if (value) g_object_unref(value);
        },
        holder);

    // Waits on the main loop; a timer ends the wait when the page does not answer.
    const std::shared_ptr<bool> alive = alive_;
    auto* timer_wait = new std::shared_ptr<Wait>(wait);
    // The last function frees timer_wait whether the timer fires or is removed early.
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kScriptCallTimeoutMs,
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<Wait>*>(data))->timed_out = true;
            return G_SOURCE_REMOVE;
        },
        timer_wait, [](gpointer data) { delete static_cast<std::shared_ptr<Wait>*>(data); });
    while (!wait->done && !wait->timed_out) g_main_context_iteration(nullptr, TRUE);
    // A timer that fired has already removed itself by returning G_SOURCE_REMOVE, and removing it
    // again would make GLib complain.
    if (!wait->timed_out) g_source_remove(timer);
    // Comes before any use of a member, since the wait may have seen this object destroyed; alive
    // is a local copy for that reason.
    if (!*alive) return false;
    // Reached with no answer only after the timeout. If the answer and the timer came together,
    // the answer counts.
    if (!wait->done) {
        script_error_ = "no answer from the page";
        return false;
    }
    // Empty after a success; otherwise the message of the exception or of WebKit's error.
    script_error_ = wait->error;
    return wait->ok;
}

void WebKitBrowserView::SetVisible(bool visible) {
    assert(IsMainThread());
    gtk_widget_set_visible(GTK_WIDGET(view_), visible);
}

void WebKitBrowserView::SetBounds(const Rect& rect) {
    assert(IsMainThread());
    gtk_fixed_move(GTK_FIXED(host_), GTK_WIDGET(view_), rect.left, rect.top);
    // An empty or inverted rectangle gives a size of 1. GTK takes -1 as "no size set", so a
    // negative width must not reach it.
    gtk_widget_set_size_request(GTK_WIDGET(view_), rect.width() > 0 ? rect.width() : 1,
                                rect.height() > 0 ? rect.height() : 1);
}

// Records the engine's version as soon as the factory is asked for, before any view exists. The
// factory returns null for a window without a fixed container, as the view has nowhere to be
// placed.
BrowserViewFactory WebKitBrowserViewFactory() {
    platform::SetWebEngineVersion(WebKitVersionText());
    return [](CWebBrowserUI& control, NativeWindow* window) -> std::unique_ptr<BrowserView> {
        const GtkWindowParts parts = GetGtkWindowParts(window);
        if (!parts.fixed) return nullptr;
        return std::make_unique<WebKitBrowserView>(control, parts.fixed);
    };
}

// Installs the factory for the Gtk backend directly, where orb_web_module_factory hands it to its
// caller instead.
void RegisterWebKitBrowserViews() { SetBrowserViewFactory(BackendKind::Gtk, WebKitBrowserViewFactory()); }

}  // namespace orb::ui
