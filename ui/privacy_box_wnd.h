// CPrivacyBoxWnd: the modal agreement dialog shown when Install is pressed without the agreement
// ticked. Closes with 1 (agree and install) or 2 (refuse); its two links open the privacy policy
// and the licence agreement in the browser and leave the box open. The box has no close button.
//
// UI thread only.
#pragma once
#include <functional>
#include <string>

#include "app/lang_table.h"
#include "install/orb_service.h"
#include "ui/agreement_layout.h"
#include "ui/dialog_hooks.h"
#include "ui/orb_wnd_services.h"

namespace orb::ui {

class CPrivacyBoxWnd : public DialogBase {
  public:
    // Logs the four texts and creates the native window owned by owner.
    CPrivacyBoxWnd(OrbService& mgr, LanguageTable& lang, WindowImplBase& owner, const OrbWndServices& services,
                   std::string title, std::string content, std::string agree, std::string refuse);

    std::string GetWindowClassName() const override { return "orb_privacybox"; }
    std::string GetSkinFile() override { return "privacybox.xml"; }
    void InitWindow() override;
    void OnClick(TNotifyUI& msg) override;
    // Escape answers as "Do not agree".
    std::string EscapeButton() const override { return "btn_not_agree"; }

    const PrivacyBoxLayout& layout() const { return layout_; }

  private:
    OrbService& mgr_;
    LanguageTable& lang_;
    const OrbWndServices& services_;
    std::string m_wstrTitle;
    std::string m_wstrContent;
    std::string m_wstrBtnAgreeInstall;
    std::string m_wstrBtnNotAgree;
    PrivacyBoxLayout layout_;
};

}  // namespace orb::ui
