/*
 * Owns child controls, places them and finds them by point or name. Adding or removing a child
 * changes the list and asks the manager for an update through NeedUpdate, without placing anything
 * itself. Layout stores the container's rectangle and then calls the virtual LayoutChildren, where
 * the plain, vertical and horizontal containers differ. Both searches recurse through the
 * children, which answer for their own subtrees.
 */
#include "ui/toolkit/containers.h"

#include <algorithm>

#include "ui/toolkit/paint_manager.h"

namespace orb::ui {
namespace {

// Wires a subtree to a manager (children keep their parents).
void Wire(CControlUI* c, CPaintManagerUI* manager, CContainerUI* parent) {
    c->SetManager(manager, parent);
    if (auto* box = dynamic_cast<CContainerUI*>(c)) {
        // A subtree can be built before it has a manager, so adding its root must hand the manager
        // to every descendant.
        for (int i = 0; i < box->GetCount(); ++i) Wire(box->GetItemAt(i), manager, box);
    }
}

}  // namespace

bool CContainerUI::Add(CControlUI* child) { return AddAt(child, GetCount()); }

// Ownership passes only on success: after false the caller still owns the child. An index equal to
// the count appends.
bool CContainerUI::AddAt(CControlUI* child, int index) {
    if (!child || index < 0 || index > GetCount()) return false;
    children_.insert(children_.begin() + index, std::unique_ptr<CControlUI>(child));
    Wire(child, manager_, this);
    NeedUpdate();
    return true;
}

bool CContainerUI::Remove(CControlUI* child) {
    int i = GetItemIndex(child);
    return i >= 0 && RemoveAt(i);
}

bool CContainerUI::RemoveAt(int index) {
    if (index < 0 || index >= GetCount()) return false;
    // Destroys the child and its whole subtree, so pointers to them are dead afterwards.
    children_.erase(children_.begin() + index);
    NeedUpdate();
    return true;
}

void CContainerUI::RemoveAll() {
    if (children_.empty()) return;
    children_.clear();
    NeedUpdate();
}

CControlUI* CContainerUI::GetItemAt(int index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    return children_[index].get();
}

int CContainerUI::GetItemIndex(const CControlUI* child) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (children_[i].get() == child) return i;
    }
    return -1;
}

void CContainerUI::Layout(const Rect& rect) {
    // Must be set first, as LayoutChildren measures from rect_.
    rect_ = rect;
    LayoutChildren();
}

// A child with a position of its own sits there (relative to this container); the others
// fill the container, or take their fixed width/height from its top-left corner.
void CContainerUI::LayoutChildren() {
    for (auto& c : children_) {
        if (c->HasFixedPos()) {
            c->Layout(c->GetFixedPos().Offset(rect_.left, rect_.top));
        } else {
            // A fixed size of 0 means none was given, so the container's extent is used.
            int cx = c->GetFixedWidth() ? c->GetFixedWidth() : rect_.width();
            int cy = c->GetFixedHeight() ? c->GetFixedHeight() : rect_.height();
            c->Layout({rect_.left, rect_.top, rect_.left + cx, rect_.top + cy});
        }
    }
}

void CVerticalLayoutUI::LayoutChildren() {
    // The top edge of the next stacked child. In a container from 10 to 110, a child of height 30
    // gets 10 to 40 and a following one without a height gets the remaining 40 to 110.
    int y = rect_.top;
    for (auto& c : children_) {
        if (c->HasFixedPos()) {
            c->Layout(c->GetFixedPos().Offset(rect_.left, rect_.top));
            continue;
        }
        int cx = c->GetFixedWidth() ? c->GetFixedWidth() : rect_.width();
        int cy = c->GetFixedHeight() ? c->GetFixedHeight() : std::max(0, rect_.bottom - y);
        c->Layout({rect_.left, y, rect_.left + cx, y + cy});
        // A hidden child is still laid out but takes no room, so the next one starts at the same
        // y.
        if (c->IsVisible()) y += cy;
    }
}

void CHorizontalLayoutUI::LayoutChildren() {
    int x = rect_.left;
    for (auto& c : children_) {
        if (c->HasFixedPos()) {
            c->Layout(c->GetFixedPos().Offset(rect_.left, rect_.top));
            continue;
        }
        // The width left over, held at 0 once earlier children have used up the row, so no
        // rectangle turns inside out.
        int cx = c->GetFixedWidth() ? c->GetFixedWidth() : std::max(0, rect_.right - x);
        int cy = c->GetFixedHeight() ? c->GetFixedHeight() : rect_.height();
        c->Layout({x, rect_.top, x + cx, rect_.top + cy});
        if (c->IsVisible()) x += cx;
    }
}

// Children are reached only inside this container's rectangle, so a part of a child sticking out
// of it takes no hits.
CControlUI* CContainerUI::FindControlAt(Point p) {
    if (!visible_ || !rect_.Contains(p)) return nullptr;
    // Later children are drawn above earlier ones.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        if (CControlUI* hit = (*it)->FindControlAt(p)) return hit;
    }
    // The mouse flag covers the container itself only: with it off, children still answer and the
    // gaps between them let the point through.
    return mouse_enabled_ ? this : nullptr;
}

// Depth first with the container before its children, so of several controls sharing a name the
// first in tree order is found.
CControlUI* CContainerUI::FindControlByName(std::string_view name) {
    if (name_ == name) return this;
    for (auto& c : children_) {
        if (CControlUI* hit = c->FindControlByName(name)) return hit;
    }
    return nullptr;
}

}  // namespace orb::ui
