// The Gtk backend's native window: an undecorated toplevel (RGBA on a compositing screen, the
// drop shadow drawn in its margin) whose client area the painter draws; a GtkFixed over it
// holds widgets of engines (the browser view). Mouse and key events go back to the window model.
#include <gtk/gtk.h>

#include <algorithm>
#include <cassert>
#include <filesystem>

#include "ui/toolkit/controls.h"
#include "ui/toolkit/folder_chooser.h"
#include "ui/toolkit/gtk/gtk_accessible.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/gtk/gtk_painter.h"
#include "ui/toolkit/gtk/web_runtime.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/window.h"

namespace orb::ui {
namespace {

// Every call that reaches GTK runs on the main context's thread; workers only post.
#define ORB_ASSERT_MAIN_THREAD() assert(IsMainThread())

// Sorts a GDK key into the few keys the window model knows. Letters, Backspace and the rest come
// out as Other, which OnKeyPress takes as typing when an edit has the focus.
Key ToKey(const GdkEventKey* e) {
    switch (e->keyval) {
        case GDK_KEY_Escape:
            return Key::Escape;
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            return Key::Return;
        case GDK_KEY_Tab:
            return (e->state & GDK_SHIFT_MASK) ? Key::ShiftTab : Key::Tab;
        // Shift+Tab commonly arrives as this key value, so the shift state need not be looked at
        // here.
        case GDK_KEY_ISO_Left_Tab:
            return Key::ShiftTab;
        case GDK_KEY_space:
            return Key::Space;
        default:
            return Key::Other;
    }
}

// Holds one toplevel and turns its events into calls on the model. Window coordinates include the
// shadow margin while the model's are client coordinates, so events coming in subtract the margin
// and Invalidate adds it. The raised part is a child widget with a window and coordinates of its
// own. The model is held by reference and has to outlive this object, as the event handlers reach
// it without a check.
class GtkNativeWindow : public NativeWindow {
public:
    GtkNativeWindow(WindowImplBase& model, const NativeCreateParams& p) : model_(model) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // GTK keeps its own reference to a toplevel; this one is ours and keeps window_ valid
        // until the destructor, even if GTK destroys the widget earlier.
        g_object_ref_sink(window_);
        GtkWindow* w = GTK_WINDOW(window_);
        gtk_window_set_decorated(w, FALSE);
        gtk_window_set_resizable(w, FALSE);
        gtk_window_set_title(w, p.title.c_str());
        gtk_window_set_role(w, p.class_name.c_str());
        GdkScreen* screen = gtk_widget_get_screen(window_);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        // A see-through window needs both an RGBA visual and a compositor that blends it. The
        // visual has to be set before the window is realized.
        alpha_ = rgba && gdk_screen_is_composited(screen);
        if (alpha_) gtk_widget_set_visual(window_, rgba);
        // Keeps GTK from painting the theme's background, as OnDraw paints the whole window.
        gtk_widget_set_app_paintable(window_, TRUE);
        if (p.owner) {
            GtkWindowParts owner = GetGtkWindowParts(p.owner->GetNativeWindow());
            // An owner of another backend gives a null window here, and the new one then stays
            // without a parent.
            if (owner.window) {
                gtk_window_set_transient_for(w, GTK_WINDOW(owner.window));
                gtk_window_set_skip_taskbar_hint(w, TRUE);
            }
        }
        fixed_ = NewAccessibleCanvas(model);
        gtk_container_add(GTK_CONTAINER(window_), fixed_);
        gtk_widget_show(fixed_);
        // GDK delivers just the kinds of event a window asks for, so a handler for a new kind may
        // need its mask added here.
        gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                           GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
        gtk_widget_set_can_focus(window_, TRUE);
        // The handlers get this object as their data, by which the destructor finds and removes
        // them.
        Connect("draw", G_CALLBACK(OnDraw));
        Connect("button-press-event", G_CALLBACK(OnPress));
        Connect("button-release-event", G_CALLBACK(OnRelease));
        Connect("motion-notify-event", G_CALLBACK(OnMotion));
        Connect("leave-notify-event", G_CALLBACK(OnLeave));
        Connect("key-press-event", G_CALLBACK(OnKeyPress));
        Connect("configure-event", G_CALLBACK(OnConfigure));
        Connect("delete-event", G_CALLBACK(OnDelete));
        int opacity = model.GetPaintManager().GetLayeredOpacity();
        if (opacity < 255) gtk_widget_set_opacity(window_, opacity / 255.0);
        // Comes last because it places fixed_ and asks the model for its shadow margin.
        SetFrame(p.frame);
    }

    ~GtkNativeWindow() override {
        // The handlers go before the widget is destroyed, so that signals sent during the
        // destruction do not reach an object already being taken apart.
        g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    void Show(bool activate) override {
        ORB_ASSERT_MAIN_THREAD();
        // GTK reads this setting when the window is mapped, so it is set before the window is
        // shown.
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), activate);
        gtk_widget_show(window_);
        if (activate) gtk_window_present(GTK_WINDOW(window_));
    }
    void Hide() override {
        ORB_ASSERT_MAIN_THREAD();
        gtk_widget_hide(window_);
    }
    bool IsMapped() const override { return gtk_widget_get_mapped(window_); }

    // The frame is the outer rectangle, shadow margin included; the canvas is pushed in by the
    // margin so that its origin is the client area's.
    void SetFrame(const Rect& frame) override {
        ORB_ASSERT_MAIN_THREAD();
        // A window that is not resizable takes its size from its size request, so the resize call
        // alone would not change it.
        gtk_widget_set_size_request(window_, frame.width(), frame.height());
        gtk_window_resize(GTK_WINDOW(window_), frame.width(), frame.height());
        gtk_window_move(GTK_WINDOW(window_), frame.left, frame.top);
        int m = model_.ShadowMargin();
        gtk_widget_set_margin_start(fixed_, m);
        gtk_widget_set_margin_top(fixed_, m);
        gtk_widget_queue_draw(window_);
    }
    // r is in client coordinates: with a margin of 10 a rectangle starting at 5 is redrawn from
    // 15.
    void Invalidate(const Rect& r) override {
        ORB_ASSERT_MAIN_THREAD();
        int m = model_.ShadowMargin();
        gtk_widget_queue_draw_area(window_, r.left + m, r.top + m, r.width(), r.height());
        // An overlap test on half-open rectangles: one that merely touches the raised part's edge
        // does not count. Whether the part is showing at all is checked in RaiseRaisedPart.
        if (raised_ && r.left < raised_rect_.right && r.right > raised_rect_.left && r.top < raised_rect_.bottom &&
            r.bottom > raised_rect_.top) {
            RaiseRaisedPart();  // engine views shown since stay below it
            gtk_widget_queue_draw(raised_);
        }
    }
    void SetSensitive(bool sensitive) override {
        ORB_ASSERT_MAIN_THREAD();
        sensitive_ = sensitive;
        gtk_widget_set_sensitive(window_, sensitive);
    }
    bool IsSensitive() const override { return sensitive_; }
    void SetTopmost(bool topmost) override {
        // Staying above is a request that the window manager may ignore, so IsTopmost answers with
        // what was asked, not with what the desktop did.
        topmost_ = topmost;
        gtk_window_set_keep_above(GTK_WINDOW(window_), topmost);
    }
    bool IsTopmost() const override { return topmost_; }
    void Minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
    // Shows the client rectangle r in a small window of its own above the engine views. An empty
    // rectangle hides it but keeps the widget for the next call; the widget is made at the first
    // rectangle that has an area.
    void SetRaisedPart(const Rect& r) override {
        ORB_ASSERT_MAIN_THREAD();
        raised_rect_ = r;
        if (r.width() <= 0 || r.height() <= 0) {
            if (raised_) gtk_widget_hide(raised_);
            return;
        }
        if (!raised_) {
            raised_ = gtk_event_box_new();
            // The event box needs a visible window of its own, because raising works on GDK
            // windows and the engine views may have theirs.
            gtk_event_box_set_visible_window(GTK_EVENT_BOX(raised_), TRUE);
            gtk_widget_set_app_paintable(raised_, TRUE);
            gtk_widget_add_events(raised_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
            g_signal_connect(raised_, "draw", G_CALLBACK(OnRaisedDraw), this);
            // These are the toplevel's own handlers; ToClientFrom tells by the widget which
            // coordinates an event carries.
            g_signal_connect(raised_, "button-press-event", G_CALLBACK(OnPress), this);
            g_signal_connect(raised_, "button-release-event", G_CALLBACK(OnRelease), this);
            g_signal_connect(raised_, "motion-notify-event", G_CALLBACK(OnMotion), this);
            gtk_fixed_put(GTK_FIXED(fixed_), raised_, r.left, r.top);
        }
        // Does nothing new right after the put above, but moves a part that already exists to its
        // new place.
        gtk_fixed_move(GTK_FIXED(fixed_), raised_, r.left, r.top);
        gtk_widget_set_size_request(raised_, r.width(), r.height());
        gtk_widget_show(raised_);
        // Comes after the show, since raising needs a realized, visible widget.
        RaiseRaisedPart();
        gtk_widget_queue_draw(raised_);
    }
    void Present(const std::string& startup_id) override {
        ORB_ASSERT_MAIN_THREAD();
        // A desktop that prevents focus stealing raises a window only for the launch that
        // asked; its id carries the launch's time (X11) or is the activation token (Wayland).
        if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), startup_id.c_str());
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    void SetTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
    void SetIconPng(std::string_view png) override {
        ORB_ASSERT_MAIN_THREAD();
        if (png.empty()) {
            gtk_window_set_icon(GTK_WINDOW(window_), nullptr);
            return;
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        // The image is complete once the loader is closed without an error, so both calls have to
        // succeed before the pixbuf is used. Bytes that cannot be decoded leave the previous icon
        // in place.
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The pixbuf belongs to the loader; the window takes its own reference, so the loader
            // can be released afterwards.
            gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
        } else {
            // A loader has to be closed before its last reference goes, even after a failed write.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    Rect WorkArea() const override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = nullptr;
        // There is no GdkWindow before the window is realized, so a window not yet shown falls
        // through to the primary monitor. Some displays name no primary; the first monitor serves
        // then, and the headless area when there is none.
        if (GdkWindow* gw = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gw);
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return HeadlessWorkArea();
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // GDK gives a size, Rect wants edges: an area at x 1920 that is 1920 wide has its right
        // edge at 3840.
        return {area.x, area.y, area.x + area.width, area.y + area.height};
    }
    int ScaleFactor() const override { return gtk_widget_get_scale_factor(window_); }
    bool SupportsAlpha() const override { return alpha_; }

    // The menu goes once it closed and the chosen item's handler ran.
    static void DestroyWhenClosed(GtkWidget* menu) {
        // GTK closes a menu before it activates the chosen item, so destroying it right here would
        // take the item away from its handler. The idle call runs after both, and the extra
        // reference keeps the menu's memory valid until then.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                             g_idle_add([](gpointer w) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(w));
                                 g_object_unref(w);
                                 return G_SOURCE_REMOVE;
                             }, g_object_ref(m));
                         }),
                         nullptr);
    }
    // Opens the combo's items as a GTK menu and returns at once; the choice arrives later in
    // OnDropDownItem.
    void ShowDropDown(CComboUI& combo) override {
        ORB_ASSERT_MAIN_THREAD();
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_attach_to_widget(GTK_MENU(menu), window_, nullptr);
        // The menu carries a copy of the combo's name instead of a pointer, so a combo that went
        // away while the menu was open is not touched. The menu frees the copy.
        g_object_set_data_full(G_OBJECT(menu), "orb-combo", g_strdup(combo.GetName().c_str()), g_free);
        // A right-to-left window's list reads from the right too.
        const GtkTextDirection direction = model_.GetPaintManager().IsRightToLeft() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
        gtk_widget_set_direction(menu, direction);
        for (int i = 0; i < combo.GetCount(); ++i) {
            GtkWidget* item = gtk_menu_item_new_with_label(combo.GetItemText(i).c_str());
            gtk_widget_set_direction(item, direction);
            // The label does not inherit the item's direction; a widget without a setting of its
            // own follows the process default.
            if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item))) gtk_widget_set_direction(label, direction);
            // The index travels inside the pointer value. Index 0 is stored as null and reads back
            // as 0, the same as no data.
            g_object_set_data(G_OBJECT(item), "orb-index", GINT_TO_POINTER(i));
            g_signal_connect(item, "activate", G_CALLBACK(OnDropDownItem), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        DestroyWhenClosed(menu);
        gtk_widget_show_all(menu);
        int m = model_.ShadowMargin();
        Rect r = combo.GetPos();
        // The combo's client rectangle moved into window coordinates; the menu's top-left corner
        // meets its bottom-left one.
        GdkRectangle at{r.left + m, r.top + m, r.width(), r.height()};
        // GTK swaps west and east for a right-to-left menu itself.
        gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(window_), &at, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               nullptr);
    }

    // Opens a menu of plain texts and returns at once; chosen later gets the index of the item
    // picked, and is not called when the menu is dismissed.
    void ShowMenuAtPointer(const std::vector<std::string>& items, std::function<void(int)> chosen) override {
        ORB_ASSERT_MAIN_THREAD();
        GtkWidget* menu = gtk_menu_new();
        // The callback has to outlive this call, so it moves to the heap and belongs to the menu,
        // which deletes it when it is finally released, after the item's handler ran.
        auto* callback = new std::function<void(int)>(std::move(chosen));
        g_object_set_data_full(G_OBJECT(menu), "orb-chosen", callback,
                               [](gpointer p) { delete static_cast<std::function<void(int)>*>(p); });
        for (std::size_t i = 0; i < items.size(); ++i) {
            GtkWidget* item = gtk_menu_item_new_with_label(items[i].c_str());
            g_object_set_data(G_OBJECT(item), "orb-index", GINT_TO_POINTER(static_cast<int>(i)));
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer) {
                                 // An item's parent is the menu that carries the callback, so the
                                 // handler needs no pointer to the window object.
                                 GtkWidget* owner = gtk_widget_get_parent(GTK_WIDGET(it));
                                 auto* fn = static_cast<std::function<void(int)>*>(g_object_get_data(G_OBJECT(owner), "orb-chosen"));
                                 if (fn && *fn) (*fn)(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(it), "orb-index")));
                             }),
                             nullptr);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        DestroyWhenClosed(menu);
        gtk_widget_show_all(menu);
        // No event of ours led here (the desktop asked over the bus): the pointer's place on
        // the screen is where the menu opens.
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, &screen, &x, &y);
        // Without a pointer device the menu opens at (0, 0) of the window's own screen.
        if (!screen) screen = gtk_widget_get_screen(window_);
        gtk_menu_set_screen(GTK_MENU(menu), screen);
        // The position is in root window coordinates, hence the root window below; the one-pixel
        // rectangle puts the menu's corner at the pointer.
        GdkRectangle at{x, y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_screen_get_root_window(screen), &at, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, nullptr);
    }

    GtkWidget* window() const { return window_; }
    GtkWidget* fixed() const { return fixed_; }
    int margin() const { return model_.ShadowMargin(); }

private:
    void Connect(const char* signal, GCallback cb) { g_signal_connect(window_, signal, cb, this); }

    // Points in the shadow come out negative or beyond the client size: with a margin of 10, x =
    // 4.7 becomes 4 - 10 = -6. The model has to cope with such points.
    Point ToClient(double x, double y) const {
        int m = model_.ShadowMargin();
        return {static_cast<int>(x) - m, static_cast<int>(y) - m};
    }

    // The other end of ShowDropDown: reads the name and index stored there and finds the combo
    // anew. If the name now finds nothing, or a control that is no combo, the choice is dropped.
    static void OnDropDownItem(GtkMenuItem* item, gpointer self_ptr) {
        auto* self = static_cast<GtkNativeWindow*>(self_ptr);
        GtkWidget* menu = gtk_widget_get_parent(GTK_WIDGET(item));
        const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(menu), "orb-combo"));
        int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orb-index"));
        if (auto* combo = dynamic_cast<CComboUI*>(self->model_.GetPaintManager().FindControl(name ? name : ""))) {
            combo->SelectItem(index, false, true);
        }
    }

    // Paints in a fixed order: clear, shadow, then controls clipped to the client area. The shadow
    // may reach under the client area when it has an offset, so the controls have to come after
    // it.
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self_ptr) {
        auto* self = static_cast<GtkNativeWindow*>(self_ptr);
        WindowImplBase& model = self->model_;
        CPaintManagerUI& pm = model.GetPaintManager();
        int m = model.ShadowMargin();
        Size client = pm.GetClientSize();
        cairo_save(cr);
        // SOURCE replaces the pixels, so this wipes the window to full transparency; with the
        // usual blending, painting alpha 0 would change nothing.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        PaintShadow(cr, pm.GetShadow(), client, m);
        cairo_save(cr);
        // From here the origin is the client area's corner, as PaintControls expects; the shadow
        // above needed window coordinates.
        cairo_translate(cr, m, m);
        cairo_rectangle(cr, 0, 0, client.cx, client.cy);
        cairo_clip(cr);
        PaintControls(cr, pm, gtk_widget_get_scale_factor(widget));
        cairo_restore(cr);
        return FALSE;  // the children (engine widgets) draw over it
    }

    // Takes a first press of the left button. On a caption the window manager takes over the drag,
    // so the model hears of no mouse down there.
    void PressAt(Point p, GdkEventButton* e) {
        if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return;  // double clicks do nothing
        if (model_.OnNcHitTest(p) == HitTest::Caption) {
            // The window manager works with screen coordinates, so the root position is passed,
            // along with the time of the press that began the drag.
            gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(e->button), static_cast<int>(e->x_root),
                                       static_cast<int>(e->y_root), e->time);
            return;
        }
        model_.OnNativeMouseDown(p);
    }
    // A point of the widget's own window in the client area: the window's, or the raised part's
    // (its own small window over the engine views, showing and answering for that part).
    Point ToClientFrom(GtkWidget* widget, double x, double y) const {
        // raised_rect_ is already in client coordinates, so no margin is taken off: with the part
        // at left 200, x = 12 becomes 212.
        if (widget == raised_) return {raised_rect_.left + static_cast<int>(x), raised_rect_.top + static_cast<int>(y)};
        return ToClient(x, y);
    }
    static gboolean OnPress(GtkWidget* widget, GdkEventButton* e, gpointer self_ptr) {
        auto* self = static_cast<GtkNativeWindow*>(self_ptr);
        self->PressAt(self->ToClientFrom(widget, e->x, e->y), e);
        return TRUE;
    }
    static gboolean OnRelease(GtkWidget* widget, GdkEventButton* e, gpointer self_ptr) {
        auto* self = static_cast<GtkNativeWindow*>(self_ptr);
        if (e->button != 1) return TRUE;
        // The model may destroy this object during the call, so self must not be used after it.
        self->model_.OnNativeMouseUp(self->ToClientFrom(widget, e->x, e->y));  // may close the window
        return TRUE;
    }
    static gboolean OnMotion(GtkWidget* widget, GdkEventMotion* e, gpointer self_ptr) {
        auto* self = static_cast<GtkNativeWindow*>(self_ptr);
        self->model_.OnNativeMouseMove(self->ToClientFrom(widget, e->x, e->y));
        return TRUE;
    }
    // Paints the whole control tree again, shifted so that the part's corner falls on the widget's
    // origin; the widget's own clip leaves just its section. With the part at left 200, a control
    // at 210 is drawn at 10.
    static gboolean OnRaisedDraw(GtkWidget* widget, cairo_t* cr, gpointer self_ptr) {
        auto* self = static_cast<GtkNativeWindow*>(self_ptr);
        cairo_translate(cr, -self->raised_rect_.left, -self->raised_rect_.top);
        PaintControls(cr, self->model_.GetPaintManager(), gtk_widget_get_scale_factor(widget));
        return TRUE;
    }
    void RaiseRaisedPart() {
        // A widget has no GDK window to raise until it is realized. A hidden part stays hidden;
        // SetRaisedPart calls this again when it is next shown.
        if (raised_ && gtk_widget_get_realized(raised_) && gtk_widget_get_visible(raised_))
            gdk_window_raise(gtk_widget_get_window(raised_));
    }
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self_ptr) {
        static_cast<GtkNativeWindow*>(self_ptr)->model_.OnNativeMouseLeave();
        return TRUE;
    }
    // An edit with the focus takes typed characters, Backspace and the space bar. The keys ToKey
    // names otherwise, such as Return, Tab and Escape, go to the model even then.
    static gboolean OnKeyPress(GtkWidget*, GdkEventKey* e, gpointer self_ptr) {
        auto* self = static_cast<GtkNativeWindow*>(self_ptr);
        Key key = ToKey(e);
        CPaintManagerUI& pm = self->model_.GetPaintManager();
        // Typing into the focused edit.
        if (auto* edit = dynamic_cast<CEditUI*>(pm.GetFocus()); edit && key == Key::Other) {
            std::string text = edit->GetText();
            if (e->keyval == GDK_KEY_BackSpace) {
                if (!text.empty()) {
                    const char* end = text.c_str() + text.size();
                    // The text is UTF-8, so the cut is made where the last character starts, not
                    // one byte back: an "a" followed by a two-byte letter shrinks from 3 bytes to
                    // 1.
                    text.resize(static_cast<std::size_t>(g_utf8_find_prev_char(text.c_str(), end) - text.c_str()));
                }
            } else if (gunichar ch = gdk_keyval_to_unicode(e->keyval); ch >= 0x20 && !(e->state & GDK_CONTROL_MASK)) {
                char buf[8] = {};
                // The conversion writes no terminating zero, so the length it returns decides how
                // many bytes are appended.
                text.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(ch, buf)));
            }
            edit->SetUserText(text);
            return TRUE;
        }
        // Space has a Key value of its own and so misses the typing branch above, though in an
        // edit it is a character like any other.
        if (key == Key::Space && dynamic_cast<CEditUI*>(pm.GetFocus())) {
            auto* edit = static_cast<CEditUI*>(pm.GetFocus());
            edit->SetUserText(edit->GetText() + " ");
            return TRUE;
        }
        self->model_.OnNativeKey(key);
        return TRUE;
    }
    // Tells the model where the window now stands on the screen, whoever moved it. FALSE lets GTK
    // go on with its own handling of the event, which its layout depends on.
    static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self_ptr) {
        auto* self = static_cast<GtkNativeWindow*>(self_ptr);
        self->model_.OnNativeFrameMoved({e->x, e->y});
        return FALSE;
    }
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        static_cast<GtkNativeWindow*>(self_ptr)->model_.OnNativeCloseRequest();
        return TRUE;  // the model decides; it destroys the window when it closes
    }

    WindowImplBase& model_;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    GtkWidget* raised_ = nullptr;  // owned by fixed_
    // In client coordinates. Drawing, hit points and the overlap test in Invalidate all read it,
    // so it has to match where the widget stands in fixed_.
    Rect raised_rect_;
    bool alpha_ = false;
    bool sensitive_ = true;
    bool topmost_ = false;
};

std::unique_ptr<NativeWindow> CreateGtkWindow(WindowImplBase& window, const NativeCreateParams& params) {
    ORB_ASSERT_MAIN_THREAD();
    return std::make_unique<GtkNativeWindow>(window, params);
}

// A button text as a plain label: GTK reads "_" as the mnemonic mark.
std::string PlainLabel(const std::string& text) {
    // Doubling the mark makes GTK show it as an ordinary character: "my_files" becomes "my__files"
    // and reads "my_files" on the button.
    std::string out;
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// The folder itself when it exists, else its nearest existing ancestor; empty when none.
std::string ExistingFolder(const std::string& folder) {
    // Relative paths are turned down, so the result does not depend on the current directory.
    if (folder.empty() || folder[0] != '/') return "";
    std::error_code ec;
    // Climbs one level at a time: for /home/a/x/y where just /home/a exists, it tries y, then x,
    // and returns /home/a. The error code makes a folder that cannot be read count as absent
    // instead of throwing.
    for (std::filesystem::path p(folder); !p.empty(); p = p.parent_path()) {
        if (std::filesystem::is_directory(p, ec)) return p.string();
        // The root is its own parent, so without this stop the loop would not end.
        if (p == p.root_path()) break;
    }
    return "";
}

// The picker: modal to its owner, opened in the asked folder, its buttons in the window's
// language, no larger than the work area of the owner's monitor.
std::string ChooseFolder(WindowImplBase& owner, const FolderRequest& request) {
    // Blocks until the user answers and returns the chosen path, or an empty string when the
    // dialog was dismissed or has no local path to give. An owner without a Gtk window gives a
    // dialog without a parent.
    GtkWindowParts parts = GetGtkWindowParts(owner.GetNativeWindow());
    // The picker of a right-to-left window is laid out from the right while it runs.
    const GtkTextDirection old_direction = gtk_widget_get_default_direction();
    if (owner.GetPaintManager().IsRightToLeft()) gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    // The built-in texts mark a mnemonic letter with "_"; texts from the request are escaped and
    // shown as they are.
    const std::string cancel = request.cancel.empty() ? "_Cancel" : PlainLabel(request.cancel);
    const std::string accept = request.accept.empty() ? "_Select" : PlainLabel(request.accept);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.prompt.c_str(), parts.window ? GTK_WINDOW(parts.window) : nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, cancel.c_str(), GTK_RESPONSE_CANCEL,
                                                    accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_role(GTK_WINDOW(dialog), "orb_selectfolder");
    if (const std::string start = ExistingFolder(request.start_folder); !start.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    if (NativeWindow* native = owner.GetNativeWindow()) {
        const Rect area = native->WorkArea();
        // Leaves 32 pixels of the work area free, within limits: an area 1920 wide gives 760, one
        // 640 wide gives 608, and one 300 wide gives the floor of 320, which the maximum size
        // below then holds to 300.
        const int width = std::min(760, std::max(320, area.width() - 32));
        const int height = std::min(540, std::max(240, area.height() - 32));
        gtk_window_set_default_size(GTK_WINDOW(dialog), width, height);
        GdkGeometry max{};
        max.max_width = area.width();
        max.max_height = area.height();
        gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &max, GDK_HINT_MAX_SIZE);
    }
    std::string result;
    // Runs a main loop of its own, so timers, posted work and other windows' events are still
    // handled while this call waits.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The path is a copy that the caller frees; null means the choice has no local path, and
        // the result stays empty.
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            result = path;
            g_free(path);
        }
    }
    gtk_widget_destroy(dialog);
    gtk_widget_set_default_direction(old_direction);
    return result;
}

}  // namespace

GtkWindowParts GetGtkWindowParts(NativeWindow* native) {
    // The cast gives null both for a null pointer and for a window of another backend, so callers
    // may pass GetNativeWindow's result unchecked.
    auto* w = dynamic_cast<GtkNativeWindow*>(native);
    if (!w) return {};
    return {w->window(), w->fixed(), w->margin()};
}

bool InitGtkWindowBackend() {
    // Set on success alone, so a call that found no display can be repeated later, while a call
    // after success returns without registering twice.
    static bool ready = false;
    if (ready) return true;
    InitMainThread();
    PrepareWebEngineEnvironment();
    // The windows draw with cairo and the pages without the GPU path: opening the display
    // without GL spares loading and probing a GL driver at start (on a software renderer a
    // good part of the start-up). Asked for only while the display opens, so that nothing
    // started later inherits it; a setting of the caller's own stays.
    const bool own_gl_setting = g_getenv("GDK_GL") != nullptr;
    if (!own_gl_setting) g_setenv("GDK_GL", "disable", TRUE);
    const bool opened = gtk_init_check(nullptr, nullptr);
    // Undone before the result is looked at, so the setting does not linger after a failed start
    // either.
    if (!own_gl_setting) g_unsetenv("GDK_GL");
    if (!opened) return false;
    // Registration waits until the display is open, so the backend is not offered where its
    // windows could not be made.
    RegisterBackend(BackendKind::Gtk, CreateGtkWindow);
    SetFolderChooser(BackendKind::Gtk, ChooseFolder);
    ready = true;
    return true;
}

}  // namespace orb::ui
