/*
 * Fills the agreement box with the caller's texts, sizes it around them and reports the answer
 * through the dialog's close code. InitWindow sets the texts, measures them, lets LayoutPrivacyBox
 * compute the rectangles, then moves the controls and resizes the window to match. OnClick tells
 * the controls apart by name: the two buttons close the box, while the two links only open a page.
 */
#include "ui/privacy_box_wnd.h"

#include "app/log.h"
#include "app/text_util.h"
#include "config/effective_values.h"
#include "ui/toolkit/controls.h"

namespace orb::ui {
namespace {

constexpr const char* kPage = "Privacy_Policy";

// A control the skin lacks counts as zero by zero, so LayoutPrivacyBox still gets its six sizes.
// The result depends on the control's current text and font, so both have to be set before this
// call.
TextSize Measure(const CPaintManagerUI& pm, const CControlUI* c) {
    if (!c) return {};
    const Size s = pm.MeasureText(c->GetText(), c->GetFont());
    return {s.cx, s.cy};
}

// SetFixedPos takes edges, not a size: x 24 with width 100 becomes left 24, right 124.
void Place(CControlUI* c, const PieceRect& r) {
    if (c) c->SetFixedPos({r.x, r.y, r.x + r.w, r.y + r.h});
}

}  // namespace

CPrivacyBoxWnd::CPrivacyBoxWnd(OrbService& mgr, LanguageTable& lang, WindowImplBase& owner,
                               const OrbWndServices& services, std::string title, std::string content,
                               std::string agree, std::string refuse)
    : mgr_(mgr),
      lang_(lang),
      services_(services),
      m_wstrTitle(std::move(title)),
      m_wstrContent(std::move(content)),
      m_wstrBtnAgreeInstall(std::move(agree)),
      m_wstrBtnNotAgree(std::move(refuse)) {
    // The parameters were moved from, so the texts are read from the members. These are filled
    // before CreateOwned because InitWindow needs them.
    ORB_LOG_INFO("wstrTitle = %s", m_wstrTitle.c_str());
    ORB_LOG_INFO("wstrContent = %s", m_wstrContent.c_str());
    ORB_LOG_INFO("m_wstrBtnAgreeInstall = %s", m_wstrBtnAgreeInstall.c_str());
    ORB_LOG_INFO("m_wstrBtnNotAgree = %s", m_wstrBtnNotAgree.c_str());
    CreateOwned(owner, "privacybox");
}

void CPrivacyBoxWnd::InitWindow() {
    services_.track_event("pop_view", "page", kPage);
    CControlUI* content = m_pm.FindControl("lbl_content");
    CControlUI* title = m_pm.FindControl("lbl_title");
    CControlUI* agree = m_pm.FindControl("btn_agree_install");
    CControlUI* refuse = m_pm.FindControl("btn_not_agree");
    CControlUI* privacy = m_pm.FindControl("box_btn_privacy");
    CControlUI* conj = m_pm.FindControl("box_lbl_and");
    CControlUI* eula = m_pm.FindControl("box_btn_eula");
    CControlUI* tail = m_pm.FindControl("box_lbl_tail");

    for (CControlUI* c : {content, privacy, conj, eula, tail})
        if (c) c->SetAttribute("textcolor", "#3c3c3c");
    if (agree) agree->SetFont(3);
    if (refuse) refuse->SetFont(3);

    // Texts go in before the layout step because Measure reads them back from the controls; a text
    // set later would sit in a rectangle sized for the old one.
    if (title) title->SetText(m_wstrTitle);
    if (content) content->SetText(m_wstrContent);
    if (agree) agree->SetText(m_wstrBtnAgreeInstall);
    if (refuse) refuse->SetText(m_wstrBtnNotAgree);
    if (privacy) privacy->SetText(lang_.GetTextOrEmpty("privacy_wnd_privacy"));
    if (conj) conj->SetText(lang_.GetTextOrEmpty("privacy_wnd_and"));
    if (eula) eula->SetText(lang_.GetText("privacy_wnd_eula"));
    if (tail) tail->SetText(lang_.GetTextOrEmpty("privacy_wnd_tip_tail"));

    // The sizes are matched by position, so their order must stay as it is.
    layout_ = LayoutPrivacyBox({Measure(m_pm, title), Measure(m_pm, content), Measure(m_pm, privacy),
                                Measure(m_pm, conj), Measure(m_pm, eula), Measure(m_pm, tail)});
    ORB_LOG_INFO("TitleLineNum = %d, agreeLineNum = %d,otherLineNum = %d, TailLineNum = %d", layout_.title_lines,
                 layout_.content_lines, layout_.link_lines, layout_.tail_lines);
    Place(title, layout_.title);
    Place(content, layout_.content);
    Place(privacy, layout_.privacy);
    Place(conj, layout_.conj);
    Place(eula, layout_.eula);
    if (tail) {
        // When the layout leaves the tail out, its rectangle is not used and the control is hidden
        // instead of staying at its skin position.
        if (layout_.tail_shown) {
            Place(tail, layout_.tail);
            tail->SetAttribute("wordbreak", "true");
        } else {
            tail->Hide();
        }
    }
    ResizeClient(layout_.window_width, layout_.window_height);
    // Only the position of the buttons is set: both start at x 24, and their tops come from the
    // layout because they move with the height of the text.
    if (agree) agree->SetFixedXY({24, layout_.agree_top});
    if (refuse) refuse->SetFixedXY({24, layout_.not_agree_top});
    // Return agrees, as the box's first button; Escape refuses.
    m_pm.SetFocus(agree);
}

void CPrivacyBoxWnd::OnClick(TNotifyUI& msg) {
    if (!msg.pSender) return;
    const std::string& name = msg.pSender->GetName();
    if (name == "btn_agree_install") {
        services_.track_pop_click(kPage, "agree_to_install");
        Close(1);
    } else if (name == "btn_not_agree") {
        services_.track_pop_click(kPage, "disagree");
        Close(2);
    } else if (name == "box_btn_privacy") {
        services_.track_pop_click(kPage, "privacy_policy");
        const std::string url = PrivacyAgreementLink(mgr_.Product());
        ORB_LOG_INFO("PrivacyAgreementUrl = %s", LogText(url).c_str());
        // The link is built from the product at each click. If it is empty, the click is still
        // tracked but nothing opens.
        if (!url.empty()) mgr_.OpenUrl(url, false);
    } else if (name == "box_btn_eula") {
        services_.track_pop_click(kPage, "user_agreement");
        const std::string url = UserAgreementLink(mgr_.Product());
        ORB_LOG_INFO("UserAgreementUrl = %s", LogText(url).c_str());
        if (!url.empty()) mgr_.OpenUrl(url, false);
    }
}

}  // namespace orb::ui
