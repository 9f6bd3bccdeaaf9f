/*
 * Builds the error box for a startup failure and blocks until the user closes it.
 * ShowStartupMessageBox opens the GTK backend, makes sure a skin archive is loaded, then creates
 * the window and runs it modally. InitWindow fills in the texts and lays the box out from the top
 * down, each position depending on the one before. The layout comes from the skin, or from the
 * built-in text when the skin has none to give, so controls are looked up by name and a missing
 * one is skipped.
 */
#include "app/startup/startup_message_box.h"

#include <algorithm>

#include "app/startup/window_backend.h"
#include "platform/resources.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/window.h"

namespace orb {
namespace {

// The same controls as messagebox.xml without pictures, for a skin that cannot be read.
const char kBuiltinLayout[] = R"(<Window size="250,250" caption="0,0,0,0">
  <Font id="1" name="Segoe UI" size="14" default="true"/>
  <VerticalLayout name="lay_main" bkcolor="#FFFFFFFF">
    <Label name="lbl_title" pos="10,5,210,25" textcolor="#FF3C3C3C"/>
    <Button name="btn_close" pos="216,5,240,29" text="x" align="center" textcolor="#FF7A7B7F" tooltip="Close"/>
    <Label name="lab_icon" pos="95,24,151,80" text="!" font="1" align="center" bkcolor="#FFFFB020" textcolor="#FFFFFFFF"/>
    <RichEdit name="edit_content" pos="24,84,226,184" readonly="true" align="center" textcolor="#FF3C3C3C" mouse="false"/>
    <Button name="btn_ok" pos="24,180,226,212" visible="false" bkcolor="#FF2F80ED" textcolor="#FFFFFFFF" align="center"/>
    <Button name="btn_cancel" pos="24,220,226,252" visible="false"/>
  </VerticalLayout>
</Window>)";

// Passed to Close to tell the two ways out apart; ShowStartupMessageBox ignores the modal result,
// so both end the box alike.
constexpr int kResultOk = 1;
constexpr int kResultClosed = 8;

class StartupMessageBox : public ui::WindowImplBase {
public:
    StartupMessageBox(std::string caption, std::string text) : caption_(std::move(caption)), text_(std::move(text)) {}

    std::string GetWindowClassName() const override { return "orb_messagebox"; }
    std::string GetSkinFile() override { return "messagebox.xml"; }
    std::optional<std::string> GetFallbackSkin() override { return std::string(kBuiltinLayout); }

    // The message box rules: text height from its one-line width, OK below it, window height
    // from the last control.
    void InitWindow() override {
        ui::CPaintManagerUI& pm = GetPaintManager();
        if (auto* title = pm.FindControl("lbl_title")) title->SetText(caption_);
        // The picture is replaced only where the layout already has one; the built-in layout has
        // none and keeps its "!" text.
        if (auto* icon = pm.FindControl("lab_icon"); icon && !icon->GetBkImage().Empty()) icon->SetBkImage("warn.png");
        int bottom = 0;
        if (auto* content = pm.FindControl("edit_content")) {
            content->SetText(text_);
            int w = pm.MeasureText(text_, content->GetFont()).cx;
            // 202 is the text's width in the built-in layout (226 - 24). A text 650 wide gives 650
            // / 202 + 1 = 4 lines, so a height of 104; from y 84 it ends at 188.
            int lines = std::max(w / 202 + 1, 2);
            content->SetFixedHeight(lines * 26);
            bottom = content->GetFixedXY().y + lines * 26;
        }
        if (auto* ok = pm.FindControl("btn_ok")) {
            // Continuing that example, OK goes to max(180, 188 + 24) = 212 and, 32 high, ends at
            // 244, which makes the window 276 high.
            int top = std::max(180, bottom + 24);
            ok->SetFixedXY({ok->GetFixedXY().x, top});
            ok->SetText("OK");
            // The built-in layout declares this button hidden, so it has to be shown here.
            ok->Show();
            bottom = top + ok->GetFixedHeight();
            pm.SetFocus(ok);
        }
        ResizeClient(250, std::max(250, bottom + 32));
        if (auto icon = platform::Resources::Find("ICON", 101)) SetIconPng(*icon);
    }
    void OnClick(ui::TNotifyUI& msg) override {
        const std::string& name = msg.pSender->GetName();
        if (name == "btn_ok") Close(kResultOk);
        else if (name == "btn_close") Close(kResultClosed);
    }
    bool ResponseDefaultKeyEvent(ui::Key key) override {
        if (key != ui::Key::Escape) return false;
        Close(kResultClosed);
        return true;
    }

private:
    std::string caption_;
    std::string text_;
};

}  // namespace

bool ShowStartupMessageBox(const std::string& caption, const std::string& text) {
    if (!OpenGtkBackend()) return false;
    if (!ui::SkinArchive::Loaded()) ui::SkinArchive::LoadFromResource(133, "skin.xml");
    StartupMessageBox box(caption, text);
    // Creation can fail even with the backend open, so false also means that no window was made.
    if (box.Create(nullptr, caption, 0x80B, 0, 0, 0, 250, 250, ui::BackendKind::Gtk) == 0) return false;
    box.CenterWindow();
    box.ShowModal();
    return true;
}

}  // namespace orb
