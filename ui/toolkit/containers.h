// Containers: a control that owns children. A plain container places every child at its own
// position (or stretched over the container); the vertical and horizontal layouts stack the
// children that have no position of their own, top to bottom or left to right, sized by
// their fixed width/height (a child without one takes the container's extent).
#pragma once
#include <memory>
#include <vector>

#include "ui/toolkit/control.h"

namespace orb::ui {

class CContainerUI : public CControlUI {
public:
    std::string_view GetClass() const override { return "Container"; }

    // Takes ownership; false for null.
    bool Add(CControlUI* child);
    bool AddAt(CControlUI* child, int index);
    // Removes and destroys the child; false when it is not a child.
    bool Remove(CControlUI* child);
    virtual bool RemoveAt(int index);
    virtual void RemoveAll();
    int GetCount() const { return static_cast<int>(children_.size()); }
    // nullptr out of range.
    CControlUI* GetItemAt(int index) const;
    int GetItemIndex(const CControlUI* child) const;

    void Layout(const Rect& rect) override;
    CControlUI* FindControlAt(Point p) override;
    CControlUI* FindControlByName(std::string_view name) override;

protected:
    virtual void LayoutChildren();
    std::vector<std::unique_ptr<CControlUI>> children_;
};

class CVerticalLayoutUI : public CContainerUI {
public:
    std::string_view GetClass() const override { return "VerticalLayout"; }

protected:
    void LayoutChildren() override;
};

class CHorizontalLayoutUI : public CContainerUI {
public:
    std::string_view GetClass() const override { return "HorizontalLayout"; }

protected:
    void LayoutChildren() override;
};

}  // namespace orb::ui
