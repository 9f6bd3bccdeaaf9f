#include "ui/main_window_factory.h"

#include "ui/toolkit/message_loop.h"

namespace orb {
namespace {

// The main window's skin with its window buttons working: the installer window's own logic
// builds on this seam.
class SkinMainWindow : public ui::WindowImplBase {
public:
    std::string GetWindowClassName() const override { return "ORB"; }
    std::string GetSkinFile() override { return "skin.xml"; }
    bool ResponseDefaultKeyEvent(ui::Key key) override { return key == ui::Key::Escape; }
    void OnClick(ui::TNotifyUI& msg) override {
        const std::string& name = msg.pSender->GetName();
        if (name == "btn_close") Close(0);
        else if (name == "btn_minimal") Minimize();
    }
    void OnFinalMessage() override { ui::QuitMessageLoop(); }
};

}  // namespace

std::unique_ptr<ui::WindowImplBase> CreateMainWindow(LanguageTable& /*lang*/) { return std::make_unique<SkinMainWindow>(); }

}  // namespace orb
