/*
 * Adapts the platform's tray icon to the TrayHost interface. Events come from platform::TrayIcon
 * into the lambda given to Add, which turns their kind into a TrayHost::Event and calls the
 * caller's handler; the other calls pass straight on to the one icon the object holds. The class
 * is local to this unit, so callers get it through MakeDesktopTray.
 */
#include "ui/tray_host.h"

#include "platform/tray_icon.h"
#include "ui/window_messages.h"

namespace orb::ui {
namespace {

class DesktopTray final : public TrayHost {
  public:
    explicit DesktopTray(const std::string& title) : icon_(Identity(title)) {}

    bool Add(const std::string& icon_png, const std::string& tooltip, const std::string& menu_text,
             Handler handler) override {
        std::vector<platform::TrayMenuItem> menu{{ID_TRAY_EXIT, menu_text}};
        // The lambda keeps its own copy of handler, so events that arrive after Add has returned
        // do not depend on the caller's argument.
        return icon_.Add(icon_png, tooltip, std::move(menu), [handler](const platform::TrayEvent& e) {
            switch (e.kind) {
                case platform::TrayEventKind::Activate: handler(Event::Activate); break;
                case platform::TrayEventKind::ContextMenu: handler(Event::ContextMenu); break;
                case platform::TrayEventKind::MenuItem:
                    // Only the id given to the single menu entry above becomes ExitChosen; another
                    // id is dropped.
                    if (e.item_id == ID_TRAY_EXIT) handler(Event::ExitChosen);
                    break;
                case platform::TrayEventKind::BalloonClick: handler(Event::BalloonClick); break;
            }
        });
    }
    void Remove() override { icon_.Remove(); }
    bool present() const override { return icon_.present(); }
    void SetTooltip(const std::string& text) override { icon_.SetTooltip(text); }
    void ShowBalloon(const std::string& title, const std::string& text, int timeout_ms) override {
        icon_.ShowBalloon(title, text, timeout_ms);
    }
    void SetTaskbarProgress(bool active, int value) override { icon_.SetTaskbarProgress(active, value); }

  private:
    // Static because it runs in the constructor's initializer list, before icon_ exists.
    static platform::TrayIdentity Identity(const std::string& title) {
        platform::TrayIdentity id;
        id.title = title;
        return id;
    }
    platform::TrayIcon icon_;
};

}  // namespace

std::unique_ptr<TrayHost> MakeDesktopTray(const std::string& title) {
    return std::make_unique<DesktopTray>(title);
}

}  // namespace orb::ui
