/*
 * Presents a window's drawn controls to assistive technology through ATK, and shows their
 * tooltips, by way of one GtkFixed canvas. The canvas's accessible rebuilds its child list from
 * the control tree whenever children are counted or fetched: engine widgets first, then the
 * window's own controls. The object for a control stores the control's name, not a pointer, and
 * looks it up again on each query, so a control that has been removed is reported as defunct.
 * Edits get a subtype that adds the text interface. Actions are queued to the main loop and not
 * run inside the ATK call.
 */
#include "ui/toolkit/gtk/gtk_accessible.h"

#include <gtk/gtk-a11y.h>

#include <map>
#include <string>
#include <vector>

#include "ui/toolkit/containers.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/paint_manager.h"
#include "ui/toolkit/window.h"

namespace orb::ui {
namespace {

// ---- the canvas widget ----

struct OrbCanvas {
    // The parent instance must stay the first member: GObject and the reinterpret_casts below
    // treat a pointer to it as a pointer to the whole struct.
    GtkFixed parent;
    // Borrowed from NewAccessibleCanvas(); null between construction and that assignment, hence
    // the null checks.
    WindowImplBase* window;
};
struct OrbCanvasClass {
    GtkFixedClass parent_class;
};

// ---- one control's accessible ----

struct OrbControlAccessible {
    AtkObject parent;
    GtkWidget* canvas;  // weak: the canvas owns (through its accessible) this object
    // Key for ControlOf(). Held by pointer because GObject allocates instances as zeroed memory
    // and runs no C++ constructors; the init function creates it and finalize deletes it.
    std::string* name;
};
struct OrbControlAccessibleClass {
    AtkObjectClass parent_class;
};

// ---- the canvas's accessible ----

struct OrbCanvasAccessible {
    GtkContainerAccessible parent;
    // One object per control name, with one reference held for each. Refresh() adds entries but
    // doesn't drop them, so a control that leaves the screen and comes back keeps the object a
    // client may already hold.
    std::map<std::string, AtkObject*>* items;
    // Borrowed from items and valid as an index only until the next Refresh().
    std::vector<AtkObject*>* shown;    // the window's own controls on screen
    std::vector<GtkWidget*>* widgets;  // engine widgets (web views) that show something
};
struct OrbCanvasAccessibleClass {
    GtkContainerAccessibleClass parent_class;
};

// The G_DEFINE_TYPE macros further down supply the bodies of these functions.
GType orb_canvas_get_type();
GType orb_canvas_accessible_get_type();
GType orb_control_accessible_get_type();
GType orb_edit_accessible_get_type();

// Returns null when the canvas widget is gone, when it has no window, or when no control bears the
// name any more. A non-null result therefore also means that self->canvas and its window are set,
// which callers rely on.
CControlUI* ControlOf(OrbControlAccessible* self) {
    if (!self->canvas) return nullptr;
    WindowImplBase* w = reinterpret_cast<OrbCanvas*>(self->canvas)->window;
    return w ? w->GetPaintManager().FindControl(*self->name) : nullptr;
}

AtkRole ToAtkRole(AccessibleRole role) {
    switch (role) {
        case AccessibleRole::Label:
            return ATK_ROLE_LABEL;
        case AccessibleRole::PushButton:
            return ATK_ROLE_PUSH_BUTTON;
        case AccessibleRole::CheckBox:
            return ATK_ROLE_CHECK_BOX;
        case AccessibleRole::Text:
            return ATK_ROLE_ENTRY;
        case AccessibleRole::ComboBox:
            return ATK_ROLE_COMBO_BOX;
        case AccessibleRole::ListItem:
            return ATK_ROLE_LIST_ITEM;
        case AccessibleRole::ProgressBar:
            return ATK_ROLE_PROGRESS_BAR;
        case AccessibleRole::WebView:
            return ATK_ROLE_DOCUMENT_WEB;
        case AccessibleRole::Link:
            return ATK_ROLE_LINK;
        case AccessibleRole::Panel:
            break;
    }
    // Panel, and a value outside the enumeration, end up here.
    return ATK_ROLE_PANEL;
}

// AtkComponent: where the control is.
void ControlGetExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType type) {
    auto* self = reinterpret_cast<OrbControlAccessible*>(component);
    CControlUI* c = ControlOf(self);
    *x = *y = *width = *height = 0;
    // The outputs are already zero, so a vanished control reports an empty rectangle and not
    // uninitialised numbers.
    if (!c) return;
    WindowImplBase* w = reinterpret_cast<OrbCanvas*>(self->canvas)->window;
    Rect r = c->GetPos();
    // GetPos() is in client coordinates, so the origin of the client area is added. With a shadow
    // margin of 10 and a window rectangle starting at x = 100, a control at left 20 is at x 30
    // within the window and at x 120 on the screen.
    Point origin = type == ATK_XY_WINDOW ? Point{w->ShadowMargin(), w->ShadowMargin()}
                                         : Point{w->GetWindowRect().left, w->GetWindowRect().top};
    *x = origin.x + r.left;
    *y = origin.y + r.top;
    *width = r.width();
    *height = r.height();
}

void ComponentInit(AtkComponentIface* iface) { iface->get_extents = ControlGetExtents; }

// AtkAction: the one action is the user's click; it runs after the caller returned.
gboolean ControlDoAction(AtkAction* action, gint i) {
    auto* self = reinterpret_cast<OrbControlAccessible*>(action);
    // TRUE means only that the click was queued. Activate() makes its own check for a hidden or
    // disabled control when it runs.
    if (i != 0 || !ControlOf(self)) return FALSE;
    // Keeps the object alive until the queued call has run, since the client may drop its own
    // reference meanwhile; the lambda releases it.
    g_object_ref(self);
    InvokeOnMain([self] {
        // Looked up again because the control, or the whole canvas, may have gone between queueing
        // and running.
        if (CControlUI* c = ControlOf(self)) c->Activate();
        g_object_unref(self);
    });
    return TRUE;
}
gint ControlNActions(AtkAction*) { return 1; }
const gchar* ControlActionName(AtkAction*, gint i) { return i == 0 ? "click" : nullptr; }

void ActionInit(AtkActionIface* iface) {
    iface->do_action = ControlDoAction;
    iface->get_n_actions = ControlNActions;
    iface->get_name = ControlActionName;
}

// Also defines orb_control_accessible_parent_class, through which the overrides below chain up to
// AtkObject.
G_DEFINE_TYPE_WITH_CODE(OrbControlAccessible, orb_control_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, ComponentInit) G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, ActionInit))

const gchar* ControlGetName(AtkObject* obj) {
    auto* self = reinterpret_cast<OrbControlAccessible*>(obj);
    CControlUI* c = ControlOf(self);
    if (!c) return "";
    // Kept on the object so that the pointer stays valid until the next call.
    std::string name = c->GetAccessibleName();
    // Replacing the data frees the previous string with g_free, so one copy per object is held at
    // a time and the caller must not free the result.
    g_object_set_data_full(G_OBJECT(obj), "orb-name", g_strdup(name.c_str()), g_free);
    return static_cast<const gchar*>(g_object_get_data(G_OBJECT(obj), "orb-name"));
}

const gchar* ControlGetDescription(AtkObject* obj) {
    CControlUI* c = ControlOf(reinterpret_cast<OrbControlAccessible*>(obj));
    // A vanished control gives an empty string and not a null pointer.
    std::string text = c ? c->GetAccessibleDescription() : std::string();
    g_object_set_data_full(G_OBJECT(obj), "orb-description", g_strdup(text.c_str()), g_free);
    return static_cast<const gchar*>(g_object_get_data(G_OBJECT(obj), "orb-description"));
}

// A control's label and what a label labels: the skin's "labelledby" as the two relations,
// between the objects the canvas lists.
AtkRelationSet* ControlRefRelationSet(AtkObject* obj) {
    // Chaining up yields the set that the caller will own; relations are only added to it.
    AtkRelationSet* set = ATK_OBJECT_CLASS(orb_control_accessible_parent_class)->ref_relation_set(obj);
    auto* self = reinterpret_cast<OrbControlAccessible*>(obj);
    CControlUI* c = ControlOf(self);
    if (!c || !c->GetManager()) return set;
    // The cast holds because orb_canvas_class_init() registers OrbCanvasAccessible as the
    // accessible type of the canvas.
    auto* canvas = reinterpret_cast<OrbCanvasAccessible*>(gtk_widget_get_accessible(self->canvas));
    // Finds only objects that Refresh() has already created; a relation to a control that was not
    // listed so far is left out, not built here.
    auto listed = [&](const std::string& name) -> AtkObject* {
        auto it = canvas->items->find(name);
        return it == canvas->items->end() ? nullptr : it->second;
    };
    if (AtkObject* label = listed(c->GetAttribute("labelledby")))
        atk_relation_set_add_relation_by_type(set, ATK_RELATION_LABELLED_BY, label);
    // The skin stores the link on the labelled side only, so the reverse direction needs a walk
    // over the tree. If edit "path" has labelledby "caption", asking "caption" finds "path" here
    // and reports it as what it labels.
    c->GetManager()->ForEachControl([&](CControlUI* other) {
        if (other->GetAttribute("labelledby") != c->GetName()) return;
        if (AtkObject* target = listed(other->GetName())) atk_relation_set_add_relation_by_type(set, ATK_RELATION_LABEL_FOR, target);
    });
    return set;
}

// A control without a manager can only be judged by its own and its ancestors' visible flags.
bool OnScreen(const CControlUI& c) { return c.GetManager() ? c.GetManager()->IsOnScreen(c) : c.IsShown(); }

AtkStateSet* ControlRefStateSet(AtkObject* obj) {
    AtkStateSet* set = ATK_OBJECT_CLASS(orb_control_accessible_parent_class)->ref_state_set(obj);
    auto* self = reinterpret_cast<OrbControlAccessible*>(obj);
    CControlUI* c = ControlOf(self);
    if (!c) {
        // Tells the client that its object outlived the control, so it should stop using it. No
        // other state is added in that case.
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    if (OnScreen(*c)) {
        atk_state_set_add_state(set, ATK_STATE_VISIBLE);
        atk_state_set_add_state(set, ATK_STATE_SHOWING);
    }
    if (c->IsEnabled()) {
        atk_state_set_add_state(set, ATK_STATE_ENABLED);
        atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
    }
    // An enabled control can still be off screen, where it can't take the focus, so both
    // conditions are asked.
    if (c->IsTabStop() && OnScreen(*c)) atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
    if (c->GetManager() && c->GetManager()->GetFocus() == c) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
    // The dynamic_cast asks for the class and not the role, so a check box that the skin exposes
    // under another role still reports its state.
    if (auto* box = dynamic_cast<CCheckBoxUI*>(c); box && box->IsSelected()) atk_state_set_add_state(set, ATK_STATE_CHECKED);
    if (auto* edit = dynamic_cast<CEditUI*>(c); edit && edit->IsReadOnly()) atk_state_set_add_state(set, ATK_STATE_READ_ONLY);
    return set;
}

void ControlFinalize(GObject* obj) {
    auto* self = reinterpret_cast<OrbControlAccessible*>(obj);
    delete self->name;
    // While the canvas lives, GObject holds the address of self->canvas and would write null into
    // freed memory later. If the canvas went first, the field is already null and there is nothing
    // to remove.
    if (self->canvas) g_object_remove_weak_pointer(G_OBJECT(self->canvas), reinterpret_cast<gpointer*>(&self->canvas));
    G_OBJECT_CLASS(orb_control_accessible_parent_class)->finalize(obj);
}

void orb_control_accessible_class_init(OrbControlAccessibleClass* klass) {
    ATK_OBJECT_CLASS(klass)->get_name = ControlGetName;
    ATK_OBJECT_CLASS(klass)->get_description = ControlGetDescription;
    ATK_OBJECT_CLASS(klass)->ref_relation_set = ControlRefRelationSet;
    ATK_OBJECT_CLASS(klass)->ref_state_set = ControlRefStateSet;
    G_OBJECT_CLASS(klass)->finalize = ControlFinalize;
}
void orb_control_accessible_init(OrbControlAccessible* self) {
    self->canvas = nullptr;
    self->name = new std::string;
}

// ---- an edit's accessible: a control whose value is its text ----

struct OrbEditAccessible {
    // Being the first member makes an edit's object a valid OrbControlAccessible too, so
    // ControlOf() and the inherited name, state and action functions work on it.
    OrbControlAccessible parent;
};
struct OrbEditAccessibleClass {
    OrbControlAccessibleClass parent_class;
};

std::string EditText(AtkText* text) {
    CControlUI* c = ControlOf(reinterpret_cast<OrbControlAccessible*>(text));
    return c ? c->GetText() : std::string();
}

// Character offsets, as ATK counts them (end -1: to the end).
gchar* EditGetText(AtkText* text, gint start, gint end) {
    const std::string value = EditText(text);
    const glong count = g_utf8_strlen(value.c_str(), -1);
    // Offsets are clamped to the text. For "héllo", the range 1..3 gives "él", and 1..-1 becomes
    // 1..5 and gives "éllo".
    if (end < 0 || end > count) end = static_cast<gint>(count);
    if (start < 0) start = 0;
    // Returns an allocated empty string because the caller frees the result with g_free, as it
    // does the substring below.
    if (start >= end) return g_strdup("");
    return g_utf8_substring(value.c_str(), start, end);
}
gint EditCharacterCount(AtkText* text) { return static_cast<gint>(g_utf8_strlen(EditText(text).c_str(), -1)); }
gint EditCaretOffset(AtkText* text) { return EditCharacterCount(text); }  // typing appends at the end
gunichar EditCharacterAt(AtkText* text, gint offset) {
    const std::string value = EditText(text);
    // Walking to an offset beyond the end would read past the string, so the range is checked
    // first; 0 means no character.
    if (offset < 0 || offset >= g_utf8_strlen(value.c_str(), -1)) return 0;
    return g_utf8_get_char(g_utf8_offset_to_pointer(value.c_str(), offset));
}

void TextInit(AtkTextIface* iface) {
    iface->get_text = EditGetText;
    iface->get_character_count = EditCharacterCount;
    iface->get_caret_offset = EditCaretOffset;
    iface->get_character_at_offset = EditCharacterAt;
}

G_DEFINE_TYPE_WITH_CODE(OrbEditAccessible, orb_edit_accessible, orb_control_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, TextInit))

void orb_edit_accessible_class_init(OrbEditAccessibleClass*) {}
void orb_edit_accessible_init(OrbEditAccessible*) {}

AtkObject* NewControlAccessible(GtkWidget* canvas, const CControlUI& control, AtkObject* parent) {
    // An edit's value is read as its text; its name is its label's.
    const GType type = control.GetAccessibleRole() == AccessibleRole::Text ? orb_edit_accessible_get_type()
                                                                            : orb_control_accessible_get_type();
    auto* self = static_cast<OrbControlAccessible*>(g_object_new(type, nullptr));
    self->canvas = canvas;
    // GObject sets self->canvas to null when the widget is finalized, which turns later
    // ControlOf() calls into a null result instead of a dangling access.
    g_object_add_weak_pointer(G_OBJECT(canvas), reinterpret_cast<gpointer*>(&self->canvas));
    *self->name = control.GetName();
    AtkObject* obj = ATK_OBJECT(self);
    atk_object_set_role(obj, ToAtkRole(control.GetExposedRole()));
    atk_object_set_parent(obj, parent);
    return obj;
}

// ---- canvas accessible ----

G_DEFINE_TYPE(OrbCanvasAccessible, orb_canvas_accessible, GTK_TYPE_CONTAINER_ACCESSIBLE)

// The page title of an engine widget that has one (web views), else empty.
std::string WidgetTitle(GtkWidget* widget) {
    // Reading a property the class doesn't have would log a GLib warning, so its existence is
    // tested first.
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(widget), "title")) return "";
    gchar* title = nullptr;
    g_object_get(widget, "title", &title, nullptr);
    std::string out = title ? title : "";
    // g_object_get() returns a copy of a string property, which belongs to this function; g_free
    // accepts null.
    g_free(title);
    return out;
}

// An engine widget shows something when it is mapped, larger than a placeholder and, for a
// web view, has loaded a page with a title; it is then named by that title.
bool WidgetShowsSomething(GtkWidget* widget) {
    // Besides answering, this names the widget's accessible as a side effect, so the name is
    // brought up to date on each Refresh().
    if (!gtk_widget_get_mapped(widget)) return false;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    if (a.width <= 1 || a.height <= 1) return false;
    const bool titled = g_object_class_find_property(G_OBJECT_GET_CLASS(widget), "title") != nullptr;
    // Widgets without a "title" property are accepted on being mapped and larger than 1x1 alone,
    // and keep the name they have.
    if (!titled) return true;
    const std::string title = WidgetTitle(widget);
    if (title.empty()) return false;
    atk_object_set_name(gtk_widget_get_accessible(widget), title.c_str());
    return true;
}

// The engine widgets that show something, then the named leaf controls on screen in tree
// order (the order Tab follows). A control the skin marks as not accessible (a picture that
// repeats a command), labels without text and the browser controls (their engine widget stands for them) are left out.
void Refresh(OrbCanvasAccessible* self) {
    // Cleared before the early returns, so a canvas without a widget or a window reports no stale
    // children.
    self->shown->clear();
    self->widgets->clear();
    GtkWidget* canvas = gtk_accessible_get_widget(GTK_ACCESSIBLE(self));
    if (!canvas) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(canvas));
    for (GList* l = children; l; l = l->next)
        if (WidgetShowsSomething(GTK_WIDGET(l->data))) self->widgets->push_back(GTK_WIDGET(l->data));
    // Only the list cells are freed; the widgets in it belong to the container.
    g_list_free(children);
    WindowImplBase* w = reinterpret_cast<OrbCanvas*>(canvas)->window;
    if (!w) return;
    CPaintManagerUI& pm = w->GetPaintManager();
    pm.ForEachControl([&](CControlUI* c) {
        if (c->GetName().empty() || !pm.IsOnScreen(*c) || !c->IsAccessible()) return;
        const AccessibleRole role = c->GetExposedRole();
        // The exposed role decides, so a plain control that the skin marks as a link is listed
        // although its class's role is Panel.
        if (role == AccessibleRole::Panel || role == AccessibleRole::WebView) return;
        if (role == AccessibleRole::Label && c->GetAccessibleName().empty()) return;  // a picture or a backdrop
        if (c->GetParent() && dynamic_cast<CComboUI*>(c->GetParent())) return;  // items belong to the list
        // The lookup inserts a null slot for a name seen for the first time, and the reference
        // lets the next line fill it in place.
        AtkObject*& obj = (*self->items)[c->GetName()];
        if (!obj) obj = NewControlAccessible(canvas, *c, ATK_OBJECT(self));
        self->shown->push_back(obj);
    });
}

gint CanvasNChildren(AtkObject* obj) {
    auto* self = reinterpret_cast<OrbCanvasAccessible*>(obj);
    // Both this and CanvasRefChild() rebuild the lists, because nothing here tells the accessible
    // about changes in the control tree. The count may therefore differ from one call to the next.
    Refresh(self);
    return static_cast<gint>(self->widgets->size() + self->shown->size());
}

AtkObject* CanvasRefChild(AtkObject* obj, gint i) {
    auto* self = reinterpret_cast<OrbCanvasAccessible*>(obj);
    Refresh(self);
    // Checked before the cast, which would turn a negative index into a huge one.
    if (i < 0) return nullptr;
    std::size_t k = static_cast<std::size_t>(i);
    // Engine widgets take the first indexes. With one web view and three controls, index 0 is the
    // web view, index 2 becomes 1 and gives the second control, and index 4 becomes 3 and gives
    // null. The reference added here belongs to the caller, as ref_child requires.
    if (k < self->widgets->size()) return ATK_OBJECT(g_object_ref(gtk_widget_get_accessible((*self->widgets)[k])));
    k -= self->widgets->size();
    if (k >= self->shown->size()) return nullptr;
    return ATK_OBJECT(g_object_ref((*self->shown)[k]));
}

void CanvasAccessibleFinalize(GObject* obj) {
    auto* self = reinterpret_cast<OrbCanvasAccessible*>(obj);
    for (auto& [name, child] : *self->items) g_object_unref(child);
    delete self->items;
    delete self->shown;
    delete self->widgets;
    G_OBJECT_CLASS(orb_canvas_accessible_parent_class)->finalize(obj);
}

void orb_canvas_accessible_class_init(OrbCanvasAccessibleClass* klass) {
    ATK_OBJECT_CLASS(klass)->get_n_children = CanvasNChildren;
    ATK_OBJECT_CLASS(klass)->ref_child = CanvasRefChild;
    G_OBJECT_CLASS(klass)->finalize = CanvasAccessibleFinalize;
}
void orb_canvas_accessible_init(OrbCanvasAccessible* self) {
    self->items = new std::map<std::string, AtkObject*>;
    self->shown = new std::vector<AtkObject*>;
    self->widgets = new std::vector<GtkWidget*>;
}

// ---- canvas widget ----

G_DEFINE_TYPE(OrbCanvas, orb_canvas, GTK_TYPE_FIXED)

void orb_canvas_class_init(OrbCanvasClass* klass) {
    // Makes GTK create an OrbCanvasAccessible when the canvas is asked for its accessible. It
    // derives from GtkContainerAccessible because GTK requires a type derived from the one that
    // the parent widget class uses.
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), orb_canvas_accessible_get_type());
    gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_PANEL);
}
void orb_canvas_init(OrbCanvas* self) { self->window = nullptr; }

// The last drawn (topmost) control on screen under the point that has a tooltip.
CControlUI* TooltipControlAt(CPaintManagerUI& pm, Point p) {
    CControlUI* found = nullptr;
    // Goes on after a match so that a later control replaces an earlier one. Controls without a
    // tooltip are passed over, so a plain picture on top doesn't hide the tooltip of the control
    // beneath it.
    pm.ForEachControl([&](CControlUI* c) {
        if (!c->GetToolTip().empty() && pm.IsOnScreen(*c) && c->GetPos().Contains(p)) found = c;
    });
    return found;
}

// The tooltip of the control under the pointer (canvas coordinates are client coordinates);
// keyboard-triggered tooltips are those of the focused control.
gboolean CanvasQueryTooltip(GtkWidget* widget, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip, gpointer) {
    WindowImplBase* w = reinterpret_cast<OrbCanvas*>(widget)->window;
    if (!w) return FALSE;
    CPaintManagerUI& pm = w->GetPaintManager();
    // Keyboard queries bring no useful pointer position, and the focus may be null, which the next
    // line turns into "no tooltip".
    CControlUI* c = keyboard ? pm.GetFocus() : TooltipControlAt(pm, Point{x, y});
    if (!c || c->GetToolTip().empty()) return FALSE;
    gtk_tooltip_set_text(tooltip, c->GetToolTip().c_str());
    const Rect r = c->GetPos();
    GdkRectangle area{r.left, r.top, r.width(), r.height()};
    // Ties the tooltip to this control's rectangle. All controls share one widget, so without it
    // GTK would take the whole canvas as the area the text applies to.
    gtk_tooltip_set_tip_area(tooltip, &area);
    return TRUE;
}

}  // namespace

GtkWidget* NewAccessibleCanvas(WindowImplBase& window) {
    auto* canvas = static_cast<OrbCanvas*>(g_object_new(orb_canvas_get_type(), nullptr));
    // Set before the signal is connected; the handler and the accessible reach the control tree
    // only through this pointer. The canvas doesn't own the window.
    canvas->window = &window;
    // GTK emits "query-tooltip" only for widgets with this property set.
    gtk_widget_set_has_tooltip(GTK_WIDGET(canvas), TRUE);
    g_signal_connect(canvas, "query-tooltip", G_CALLBACK(CanvasQueryTooltip), nullptr);
    // The new widget has a floating reference, which the container it is added to takes over.
    return GTK_WIDGET(canvas);
}

}  // namespace orb::ui
