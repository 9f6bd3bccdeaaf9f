// A window class for toolkit tests: any layout of the skin archive, records what it is told.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "app/text_util.h"
#include "ui/toolkit/window.h"
#include "ui/web_browser_ex.h"

namespace orb::test {

// Each override first records the call where there is a counter or list for it, then runs the
// matching hook if one is set. A test can thus read the records afterwards or step in while the
// window is working.
class TestWindow : public ui::WindowImplBase {
public:
    explicit TestWindow(std::string skin, std::string class_name = "orb_test") : skin_(std::move(skin)), class_(std::move(class_name)) {}

    std::string GetWindowClassName() const override { return class_; }
    std::string GetSkinFile() override { return skin_; }
    void InitWindow() override {
        ++init_count;
        if (on_init) on_init(*this);
    }
    void Notify(ui::TNotifyUI& msg) override {
        // Written as type:sender:wParam, for instance click:btn_close:0. Without a sender the
        // middle part is empty, as in click::0.
        notes.push_back(msg.sType + ":" + (msg.pSender ? msg.pSender->GetName() : std::string()) + ":" + std::to_string(msg.wParam));
        if (on_notify) on_notify(msg);
        // The base class still handles the notification after the hook has seen it.
        WindowImplBase::Notify(msg);
    }
    ui::LResult HandleCustomMessage(ui::MsgId msg, ui::WParam w, ui::LParam l, bool& handled) override {
        messages.push_back({msg, w, l});
        // A hook takes over completely, including the decision on handled. Without one, the result
        // is twice w, so 21 gives 42 and a sender can check that the answer came back from here.
        if (on_message) return on_message(msg, w, l, handled);
        handled = true;
        return static_cast<ui::LResult>(w) * 2;
    }
    // Without a factory of its own: the installer's browser control for "WebBrowserEx", as the
    // main window makes it.
    ui::CControlUI* CreateControl(std::string_view tag) override {
        // A factory replaces the default below entirely: when it returns null, the browser control
        // is not tried.
        if (factory) return factory(tag);
        return EqualsIgnoreCase(tag, "WebBrowserEx") ? new ui::CWebBrowserExUI : nullptr;
    }
    void OnMove(ui::Point p) override { moves.push_back(p); }
    void OnFinalMessage() override {
        ++final_count;
        if (on_final) on_final();
    }

    struct Message {
        ui::MsgId msg;
        ui::WParam w;
        ui::LParam l;
    };
    int init_count = 0;
    int final_count = 0;
    std::vector<std::string> notes;
    std::vector<Message> messages;
    std::vector<ui::Point> moves;
    std::function<void(TestWindow&)> on_init;
    std::function<void(ui::TNotifyUI&)> on_notify;
    std::function<ui::LResult(ui::MsgId, ui::WParam, ui::LParam, bool&)> on_message;
    std::function<ui::CControlUI*(std::string_view)> factory;
    std::function<void()> on_final;

private:
    std::string skin_;
    std::string class_;
};

}  // namespace orb::test
