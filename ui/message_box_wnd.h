// CMessageBoxWnd: the modal box with a kind picture, a text and up to two buttons behind every
// question and warning of the main window. Closes with 1 (OK), 2 (Cancel) or 8 (close button).
// The main window's ShowMessageBox creates, runs and destroys it.
//
// UI thread only.
#pragma once
#include <string>

#include "ui/dialog_hooks.h"

namespace orb::ui {

class CMessageBoxWnd : public DialogBase {
  public:
    CMessageBoxWnd(std::string title, int kind, std::string text, std::string ok, std::string cancel);

    std::string GetWindowClassName() const override { return "orb_messagebox"; }
    std::string GetSkinFile() override { return "messagebox.xml"; }
    void InitWindow() override;
    void OnClick(TNotifyUI& msg) override;

    int kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::string& title() const { return title_; }
    // The close button's tooltip, in the window's language.
    void SetCloseText(std::string text) { close_text_ = std::move(text); }

  private:
    std::string title_;
    int kind_;
    std::string text_;
    std::string ok_;
    std::string cancel_;
    std::string close_text_;
};

}  // namespace orb::ui
