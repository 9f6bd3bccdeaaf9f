// CMaskWnd: an invisible window laid over the banner of the download page. It takes the mouse
// there, so the user drags the main window through it, and its minimise button (moved out of
// sight by the download page) asks the main window to hide to the tray.
//
// UI thread only. Owned by the main window for the rest of the run once created.
#pragma once
#include "ui/dialog_hooks.h"

namespace orb::ui {

class CMaskWnd : public DialogBase {
  public:
    explicit CMaskWnd(WindowImplBase& main) : main_(main) {}

    std::string GetWindowClassName() const override { return "orb_mask"; }
    std::string GetSkinFile() override { return "mask.xml"; }
    void InitWindow() override;
    void OnClick(TNotifyUI& msg) override;
    void OnMove(Point top_left) override;

    CControlUI* MinimalButton() const { return btn_minimal_; }
    CControlUI* CloseButton() const { return btn_close_; }

  private:
    WindowImplBase& main_;
    CControlUI* btn_minimal_ = nullptr;
    CControlUI* btn_close_ = nullptr;
};

}  // namespace orb::ui
