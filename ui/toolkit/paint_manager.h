// CPaintManagerUI: the per-window manager of a control tree. It owns the root built from the
// skin, the window's skin attributes (size, caption, shadow, opacity) and fonts, finds controls,
// runs timers bound to controls and hands notifications to the window.
//
// All methods must be called on the main thread; timers fire on the main context.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/control.h"
#include "ui/toolkit/notify.h"
#include "ui/toolkit/text_measure.h"
#include "ui/toolkit/types.h"

namespace orb::ui {

class WindowImplBase;

struct ShadowStyle {
    bool show = false;
    Argb color = 0xFF000000;
    int darkness = 0;  // 0..255 alpha of the innermost shadow ring
    Point offset;
    int size = 0;      // margin around the client area, pixels
};

class CPaintManagerUI {
public:
    explicit CPaintManagerUI(WindowImplBase* window = nullptr);
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    WindowImplBase* GetWindow() const { return window_; }

    // Takes ownership of the root and wires the tree to this manager.
    void AttachRoot(std::unique_ptr<CControlUI> root);
    CControlUI* GetRoot() const { return root_.get(); }

    // The control of that name; nullptr when the tree has none (or name is empty).
    CControlUI* FindControl(std::string_view name) const;
    // The topmost shown, mouse-enabled control under a client point; nullptr outside the tree.
    CControlUI* FindControl(Point client_point) const;

    // Starts (or restarts) a timer of elapse_ms bound to the control; each expiry raises a
    // "timer" notification from the control with wParam = id. False for a null control or 0 ms.
    bool SetTimer(CControlUI* control, unsigned id, unsigned elapse_ms);
    // Stops one timer of the control (false when none ran) or all of its timers.
    bool KillTimer(CControlUI* control, unsigned id);
    void KillTimer(CControlUI* control);
    void RemoveAllTimers();

    // Fonts by id. id -1, or an id the skin does not define, is the default font.
    void AddFont(int id, const FontStyle& font, bool is_default = false);
    // The language of the window's texts (a BCP 47 tag): every font measures and draws for it.
    void SetTextLanguage(const std::string& language);
    const std::string& GetTextLanguage() const { return text_language_; }
    const FontStyle& GetFont(int id) const;
    Size MeasureText(std::string_view text, int font_id) const;

    // Window attributes of the skin.
    Size GetInitSize() const { return init_size_; }
    void SetInitSize(Size s) { init_size_ = s; }
    Rect GetCaptionRect() const { return caption_; }
    void SetCaptionRect(const Rect& r) { caption_ = r; }
    const ShadowStyle& GetShadow() const { return shadow_; }
    void SetShadow(const ShadowStyle& s) { shadow_ = s; }
    int GetLayeredOpacity() const { return opacity_; }
    void SetLayeredOpacity(int opacity) { opacity_ = opacity; }
    Size GetMinSize() const { return min_size_; }
    void SetMinSize(Size s) { min_size_ = s; }
    // Sets a window attribute of the skin's <Window> element by name; false for a bad value.
    bool SetWindowAttribute(std::string_view name, std::string_view value);

    // Hands a notification to the window's notification hook, synchronously.
    void SendNotify(CControlUI* sender, const char* type, WParam w = 0, LParam l = 0, Point mouse = {});

    // Lays the tree out over the client area (0,0)-(cx,cy).
    void SetClientSize(Size s);
    Size GetClientSize() const { return client_; }
    // A right-to-left window: the laid-out positions are mirrored about the client area's
    // middle (the skin's left edge becomes the right one) and texts read and align from the
    // right. Pictures keep their drawing.
    void SetRightToLeft(bool right_to_left);
    bool IsRightToLeft() const { return right_to_left_; }
    void NeedUpdate();
    void Invalidate(const Rect& r);

    // Keyboard focus (Tab order = tree order of shown, enabled tab stops inside the client area).
    CControlUI* GetFocus() const { return focus_; }
    void SetFocus(CControlUI* control);
    // Moves focus to the next (or previous) tab stop; nullptr when there is none.
    CControlUI* MoveFocus(bool forward);
    std::vector<CControlUI*> TabOrder() const;
    // Shown and at least partly inside the client area (rows below the window's current
    // height are not on screen).
    bool IsOnScreen(const CControlUI& control) const;

    // Mouse tracking the window does for its backend: the control pressed and the one under
    // the mouse (nullptr: none).
    CControlUI* GetPressed() const { return pressed_; }
    void SetPressed(CControlUI* c) { pressed_ = c; }
    CControlUI* GetHot() const { return hot_; }
    void SetHot(CControlUI* c) { hot_ = c; }

    // Every control of the tree, parents before children.
    void ForEachControl(const std::function<void(CControlUI*)>& fn) const;

    // A control is going away: forget its timers, focus and mouse state.
    void ReapObject(CControlUI* control);

    struct TimerEntry;  // internal

private:
    WindowImplBase* window_;
    std::unique_ptr<CControlUI> root_;
    std::map<int, FontStyle> fonts_;
    std::string text_language_;
    FontStyle default_font_;
    Size init_size_;
    Size min_size_;
    Size client_;
    bool right_to_left_ = false;
    Rect caption_;
    ShadowStyle shadow_;
    int opacity_ = 255;
    CControlUI* focus_ = nullptr;
    CControlUI* pressed_ = nullptr;
    CControlUI* hot_ = nullptr;
    std::vector<std::unique_ptr<TimerEntry>> timers_;
    bool layout_pending_ = false;
};

}  // namespace orb::ui
