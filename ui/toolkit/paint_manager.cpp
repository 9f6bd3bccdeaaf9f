/*
 * Keeps one window's control tree laid out, focused and supplied with timers. AttachRoot takes the
 * tree and points its controls at this manager; after that NeedUpdate lays the tree out against
 * client_, mirrors it for a right-to-left window and asks the native side to redraw. Timers are
 * GLib timeout sources whose callback goes through SendNotify to the window. The focus, pressed
 * and hot pointers do not own what they point to, so a control that goes away must be passed to
 * ReapObject.
 */
#include "ui/toolkit/paint_manager.h"

#include <glib.h>

#include <algorithm>

#include "ui/toolkit/containers.h"
#include "ui/toolkit/image_ref.h"
#include "ui/toolkit/native_bridge.h"
#include "ui/toolkit/window.h"

namespace orb::ui {

// GLib holds the raw address of an entry as callback data, so entries live on the heap: when
// timers_ grows, the unique_ptr moves but the entry stays where it is.
struct CPaintManagerUI::TimerEntry {
    CPaintManagerUI* pm;
    CControlUI* control;
    unsigned id;
    guint source;
};

namespace {

gboolean OnTimer(gpointer data) {
    auto* t = static_cast<CPaintManagerUI::TimerEntry*>(data);
    // The handler may kill this timer or close the window: copy what is needed first.
    CPaintManagerUI* pm = t->pm;
    CControlUI* control = t->control;
    unsigned id = t->id;
    // The handler can free t through KillTimer, so nothing after this call reads it or pm.
    pm->SendNotify(control, kNotifyTimer, id);
    // Keeps the timer repeating. If the handler has already removed this source, GLib leaves it
    // removed whatever is returned.
    return G_SOURCE_CONTINUE;
}

// A control a user can reach: shown, enabled, and at least partly inside the client area
// (rows below the window's current height are out of reach).
bool InsideClient(const Rect& r, Size client) { return r.left < client.cx && r.top < client.cy && r.right > 0 && r.bottom > 0; }

// Walks the tree parents first, in child order. An invisible control hides its whole subtree,
// while one that is disabled or outside the client area loses only its own place and its children
// are still visited.
void CollectTabStops(CControlUI* c, Size client, std::vector<CControlUI*>& out) {
    if (!c || !c->IsVisible()) return;
    bool inside = InsideClient(c->GetPos(), client);
    // A control kept out of the accessibility tree (it repeats another's command) is no stop either.
    if (c->IsTabStop() && c->IsEnabled() && c->IsAccessible() && inside) out.push_back(c);
    auto* box = dynamic_cast<CContainerUI*>(c);
    if (!box || c->IsTabStop()) return;  // a combo's items are not stops of their own
    for (int i = 0; i < box->GetCount(); ++i) CollectTabStops(box->GetItemAt(i), client, out);
}

}  // namespace

CPaintManagerUI::CPaintManagerUI(WindowImplBase* window) : window_(window) {}

// Sources go first because they carry pointers to the entries and to this manager. The tree is
// then destroyed by hand while timers_ still exists; left to member destruction, timers_ would go
// before root_, and ReapObject needs it.
CPaintManagerUI::~CPaintManagerUI() {
    RemoveAllTimers();
    root_.reset();
}

void CPaintManagerUI::AttachRoot(std::unique_ptr<CControlUI> root) {
    RemoveAllTimers();
    // Cleared before the assignment below destroys the old tree they point into.
    focus_ = pressed_ = hot_ = nullptr;
    root_ = std::move(root);
    if (!root_) return;
    // Wire the whole tree: the root has no parent.
    std::vector<std::pair<CControlUI*, CContainerUI*>> stack{{root_.get(), nullptr}};
    // Children are pushed only after their parent is wired, so a parent has its manager before its
    // children do; siblings are wired last to first.
    while (!stack.empty()) {
        auto [c, parent] = stack.back();
        stack.pop_back();
        c->SetManager(this, parent);
        if (auto* box = dynamic_cast<CContainerUI*>(c)) {
            for (int i = 0; i < box->GetCount(); ++i) stack.push_back({box->GetItemAt(i), box});
        }
    }
    NeedUpdate();
}

CControlUI* CPaintManagerUI::FindControl(std::string_view name) const {
    if (!root_ || name.empty()) return nullptr;
    return root_->FindControlByName(name);
}

CControlUI* CPaintManagerUI::FindControl(Point p) const { return root_ ? root_->FindControlAt(p) : nullptr; }

bool CPaintManagerUI::SetTimer(CControlUI* control, unsigned id, unsigned elapse_ms) {
    if (!control || elapse_ms == 0) return false;
    // Keeps each pair of control and id unique in timers_, so KillTimer can stop at the first
    // match.
    KillTimer(control, id);
    // The source id is known only after g_timeout_add, so the entry starts with 0 and is filled in
    // on the next line.
    auto entry = std::make_unique<TimerEntry>(TimerEntry{this, control, id, 0});
    entry->source = g_timeout_add(elapse_ms, OnTimer, entry.get());
    timers_.push_back(std::move(entry));
    return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, unsigned id) {
    auto it = std::find_if(timers_.begin(), timers_.end(), [&](const auto& t) { return t->control == control && t->id == id; });
    if (it == timers_.end()) return false;
    // The source is removed before its entry is freed, or GLib could call OnTimer with a dead
    // pointer.
    g_source_remove((*it)->source);
    timers_.erase(it);
    return true;
}

void CPaintManagerUI::KillTimer(CControlUI* control) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if ((*it)->control == control) {
            g_source_remove((*it)->source);
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
}

void CPaintManagerUI::RemoveAllTimers() {
    for (auto& t : timers_) g_source_remove(t->source);
    timers_.clear();
}

void CPaintManagerUI::AddFont(int id, const FontStyle& font, bool is_default) {
    FontStyle f = font;
    // A language set earlier overrides the font's own, so fonts may be added before or after
    // SetTextLanguage.
    if (!text_language_.empty()) f.language = text_language_;
    fonts_[id] = f;
    if (is_default) default_font_ = f;
}

void CPaintManagerUI::SetTextLanguage(const std::string& language) {
    text_language_ = language;
    for (auto& [id, font] : fonts_) font.language = language;
    // The default font is a separate copy, not a reference into fonts_, so it needs its own
    // update.
    default_font_.language = language;
    NeedUpdate();
}

const FontStyle& CPaintManagerUI::GetFont(int id) const {
    auto it = fonts_.find(id);
    return it == fonts_.end() ? default_font_ : it->second;
}

Size CPaintManagerUI::MeasureText(std::string_view text, int font_id) const { return ui::MeasureText(text, GetFont(font_id)); }

bool CPaintManagerUI::SetWindowAttribute(std::string_view name, std::string_view value) {
    if (name == "size") {
        return ApplyParsed(ParseSize(value), [&](Size s) { init_size_ = s; });
    } else if (name == "mininfo") {
        return ApplyParsed(ParseSize(value), [&](Size s) { min_size_ = s; });
    } else if (name == "caption") {
        return ApplyParsed(ParseRect(value), [&](const Rect& r) { caption_ = r; });
    } else if (name == "showshadow") {
        return ApplyParsed(ParseBool(value), [&](bool b) { shadow_.show = b; });
    } else if (name == "shadowcolor") {
        return ApplyParsed(ParseColor(value), [&](Argb c) { shadow_.color = c; });
    } else if (name == "shadowdarkness") {
        auto v = ParseInt(value);
        if (!v || *v < 0 || *v > 255) return false;
        shadow_.darkness = *v;
    } else if (name == "shadowposition") {
        // For "0,2" the comma is at index 1, giving x 0 and y 2; both must parse before the offset
        // changes.
        auto s = value.find(',');
        if (s == std::string_view::npos) return false;
        auto x = ParseInt(value.substr(0, s));
        auto y = ParseInt(value.substr(s + 1));
        if (!x || !y) return false;
        shadow_.offset = {*x, *y};
    } else if (name == "shadowsize") {
        auto v = ParseInt(value);
        if (!v || *v < 0 || *v > 64) return false;
        shadow_.size = *v;
    } else if (name == "layeredopacity") {
        auto v = ParseInt(value);
        if (!v || *v < 0 || *v > 255) return false;
        opacity_ = *v;
    }
    // Also reached for a name that no branch handles, so an unknown attribute counts as accepted.
    return true;
}

void CPaintManagerUI::SendNotify(CControlUI* sender, const char* type, WParam w, LParam l, Point mouse) {
    if (!window_) return;
    TNotifyUI msg{type, sender, w, l, mouse};
    window_->Notify(msg);
}

void CPaintManagerUI::SetClientSize(Size s) {
    client_ = s;
    NeedUpdate();
}

void CPaintManagerUI::SetRightToLeft(bool right_to_left) {
    if (right_to_left_ == right_to_left) return;
    right_to_left_ = right_to_left;
    NeedUpdate();
}

void CPaintManagerUI::NeedUpdate() {
    // layout_pending_ stops recursion: a control that calls this from within Layout or
    // MirrorLayout returns at once.
    if (!root_ || layout_pending_) return;
    // Layout is cheap (tens of controls): do it at once so positions read right after a change
    // are current.
    layout_pending_ = true;
    root_->Layout({0, 0, client_.cx, client_.cy});
    // Mirroring must follow Layout, as it flips the positions just set. In a client 600 wide,
    // edges 10 and 110 become 490 and 590.
    if (right_to_left_) ForEachControl([this](CControlUI* c) { c->MirrorLayout(client_.cx); });
    layout_pending_ = false;
    Invalidate({0, 0, client_.cx, client_.cy});
}

void CPaintManagerUI::Invalidate(const Rect& r) {
    if (window_) InvalidateNative(*window_, r);
}

void CPaintManagerUI::SetFocus(CControlUI* control) {
    if (focus_ == control) return;
    CControlUI* old = focus_;
    focus_ = control;
    if (old) Invalidate(old->GetPos());
    if (control) Invalidate(control->GetPos());
}

std::vector<CControlUI*> CPaintManagerUI::TabOrder() const {
    std::vector<CControlUI*> out;
    CollectTabStops(root_.get(), client_, out);
    return out;
}

bool CPaintManagerUI::IsOnScreen(const CControlUI& control) const {
    return control.IsShown() && InsideClient(control.GetPos(), client_);
}

CControlUI* CPaintManagerUI::MoveFocus(bool forward) {
    std::vector<CControlUI*> stops = TabOrder();
    if (stops.empty()) {
        SetFocus(nullptr);
        return nullptr;
    }
    auto it = std::find(stops.begin(), stops.end(), focus_);
    std::size_t n = stops.size();
    std::size_t next;
    if (it == stops.end()) next = forward ? 0 : n - 1;
    else {
        std::size_t i = static_cast<std::size_t>(it - stops.begin());
        // Wraps at both ends. Adding n first keeps the unsigned value from going below zero: with
        // 3 stops, going back from 0 gives (0 + 3 - 1) % 3 = 2.
        next = forward ? (i + 1) % n : (i + n - 1) % n;
    }
    SetFocus(stops[next]);
    return stops[next];
}

void CPaintManagerUI::ForEachControl(const std::function<void(CControlUI*)>& fn) const {
    if (!root_) return;
    std::vector<CControlUI*> stack{root_.get()};
    while (!stack.empty()) {
        CControlUI* c = stack.back();
        stack.pop_back();
        // fn must not delete c, which is read again below, nor a control still waiting on the
        // stack.
        fn(c);
        if (auto* box = dynamic_cast<CContainerUI*>(c)) {
            // Pushed in reverse so that the first child is popped first.
            for (int i = box->GetCount() - 1; i >= 0; --i) stack.push_back(box->GetItemAt(i));
        }
    }
}

// Compares the address without reading through it, so it also works for a control already being
// destroyed. SetFocus would not do here, since it calls GetPos on the old focus.
void CPaintManagerUI::ReapObject(CControlUI* control) {
    KillTimer(control);
    if (focus_ == control) focus_ = nullptr;
    if (pressed_ == control) pressed_ = nullptr;
    if (hot_ == control) hot_ = nullptr;
}

}  // namespace orb::ui
