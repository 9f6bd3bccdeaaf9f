// OrbWnd's construction, init hook, texts, language list, extension area, pages, message
// dispatch and the message box. Commands, workers, progress and the tray live in the
// orb_wnd_*.cpp files next to this one.
#include "ui/orb_wnd.h"

#include <algorithm>
#include <cassert>

#include "app/log.h"
#include "app/text_util.h"
#include "platform/resources.h"
#include "telemetry/track_report.h"
#include "ui/mask_wnd.h"
#include "ui/message_box_wnd.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/image_ref.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/messages.h"
#include "ui/web_browser_ex.h"

namespace orb::ui {

std::atomic<std::uint16_t> g_wShownMax{0};

namespace {

template <typename T>
T* Find(CPaintManagerUI& pm, const char* name) {
    return dynamic_cast<T*>(pm.FindControl(name));
}

void Show(CControlUI* c) {
    if (c) c->Show();
}
void Hide(CControlUI* c) {
    if (c) c->Hide();
}
void SetText(CControlUI* c, const std::string& text) {
    if (c) c->SetText(text);
}
bool Visible(const CControlUI* c) { return c && c->IsVisible(); }

}  // namespace

OrbWnd::OrbWnd(OrbService& mgr, LanguageTable& lang, OrbWndServices services)
    : mgr_(mgr), lang_(lang), services_(std::move(services)) {
    m_nProductID = static_cast<int>(DecimalPrefix(mgr_.Product().ProductID));
    m_strBrand = mgr_.Product().ProductBrand;
    m_strProductName = mgr_.Product().ProductName;
    mgr_.SetNotifyHandler(this);
    if (auto icon = platform::Resources::Find("ICON", 101)) icon_png_ = std::string(*icon);
    else if (auto png = platform::Resources::Find("PNG", 101)) icon_png_ = std::string(*png);
    if (services_.make_tray) tray_ = services_.make_tray(m_strProductName);
}

OrbWnd::~OrbWnd() {
    // A run that ends without WMU_EXIT (the process was asked to stop by a signal) still ends
    // the tasks, reports and keeps the pending analytics records.
    if (!m_bClosing.exchange(true) && IsMainThread() && GetHWND() != 0) CloseORB();
    if (IsMainThread()) SetTerminationHandler(nullptr);
    mgr_.SetNotifyHandler(nullptr);
    JoinWorkers();
    if (mask_) mask_->Close();
    RemoveTrayIcon();
}

void OrbWnd::JoinWorkers() {
    for (auto* t : {&prepare_thread_, &download_thread_, &install_thread_, &disk_tool_thread_})
        if (*t) (*t)->Join();
}

// ---------------------------------------------------------------------------------------------
// Init hook

void OrbWnd::FindControls() {
    lay_before_ = m_pm.FindControl("lay_before");
    lay_download_ = m_pm.FindControl("lay_download");
    lay_after_ = m_pm.FindControl("lay_after");
    lay_failed_ = m_pm.FindControl("lay_failed");
    lay_license_ = m_pm.FindControl("lay_license");
    lay_caption_ = m_pm.FindControl("lay_caption");
    btn_install_ = Find<CButtonUI>(m_pm, "btn_install");
    cbx_agree_ = Find<CCheckBoxUI>(m_pm, "cbx_agree");
    lbl_agree_ = Find<CLabelUI>(m_pm, "lbl_agree");
    lbl_product_name_ = Find<CLabelUI>(m_pm, "lbl_product_name");
    lbl_product_version_ = Find<CLabelUI>(m_pm, "lbl_product_version");
    btn_privacy_ = Find<CButtonUI>(m_pm, "btn_privacy");
    lbl_and_ = Find<CLabelUI>(m_pm, "lbl_and");
    btn_eula_ = Find<CButtonUI>(m_pm, "btn_eula");
    lbl_tail_ = Find<CLabelUI>(m_pm, "lbl_tail");
    btn_settings_ = Find<CButtonUI>(m_pm, "btn_settings");
    btn_downIcon_ = Find<CButtonUI>(m_pm, "btn_downIcon");
    btn_upIcon_ = Find<CButtonUI>(m_pm, "btn_upIcon");
    lbl_language_ = Find<CLabelUI>(m_pm, "lbl_language");
    cmb_language_ = Find<CComboUI>(m_pm, "cmb_language");
    lbl_install_dir_ = Find<CLabelUI>(m_pm, "lbl_install_dir");
    lbl_folder_bk_ = Find<CLabelUI>(m_pm, "lbl_folder_bk");
    btn_select_dir_ = Find<CButtonUI>(m_pm, "btn_select_dir");
    edit_install_dir_ = Find<CEditUI>(m_pm, "edit_install_dir");
    cbx_ext_install_ = Find<CCheckBoxUI>(m_pm, "cbx_ext_install");
    lab_banner_ = Find<CLabelUI>(m_pm, "lab_banner");
    web_banner_ = Find<CWebBrowserUI>(m_pm, "web_banner");
    progress_download_ = Find<CProgressUI>(m_pm, "progress_download");
    lbl_progress_tip_ = Find<CLabelUI>(m_pm, "lbl_progress_tip");
    lbl_progress_value_ = Find<CLabelUI>(m_pm, "lbl_progress_value");
    lbl_wait_for_time_tip_ = Find<CLabelUI>(m_pm, "lbl_wait_for_time_tip");
    btn_run_ = Find<CButtonUI>(m_pm, "btn_run");
    edit_package_ = Find<CEditUI>(m_pm, "edit_package");
    lbl_install_failed_ = Find<CLabelUI>(m_pm, "lbl_install_failed");
    lbl_tip1_ = Find<CLabelUI>(m_pm, "lbl_tip1");
    lbl_tip2_ = Find<CLabelUI>(m_pm, "lbl_tip2");
    lbl_tip3_ = Find<CLabelUI>(m_pm, "lbl_tip3");
    lbl_tip4_ = Find<CLabelUI>(m_pm, "lbl_tip4");
    btn_download_pkg_ = Find<CButtonUI>(m_pm, "btn_download_pkg");
    lbl_contact_ = Find<CLabelUI>(m_pm, "lbl_contact");
    edit_contact_ = Find<CEditUI>(m_pm, "edit_contact");
    edit_remark_ = Find<CRichEditUI>(m_pm, "edit_remark");
    btn_help_ = Find<CButtonUI>(m_pm, "btn_help");
    btn_send_report_ = Find<CButtonUI>(m_pm, "btn_send_report");
    web_license_ = Find<CWebBrowserUI>(m_pm, "web_license");
    lbl_license_title_ = Find<CLabelUI>(m_pm, "lbl_license_title");
    btn_license_open_ = Find<CButtonUI>(m_pm, "btn_license_open");
    btn_close_ = Find<CButtonUI>(m_pm, "btn_close");
    btn_minimal_ = Find<CButtonUI>(m_pm, "btn_minimal");
}

void OrbWnd::InitWindow() {
    assert(IsMainThread());
    m_nWidth = GetWindowRect().width() > 0 ? GetWindowRect().width() : 600;
    // The screen size the track report names: the monitor the window opens on, as the toolkit
    // knows it (its work area). Without a display it stays 0*0.
    if (GetBackend() == BackendKind::Gtk && GetNativeWindow()) {
        const Rect screen = GetNativeWindow()->WorkArea();
        TrackReport::Instance().SetScreenSize(screen.width(), screen.height());
    }
    FindControls();
    // A termination request (the open boxes have answered 8 by then) closes the run as every
    // other exit does.
    SetTerminationHandler([this] {
        if (m_bClosing.load() || IsClosed()) QuitMessageLoop();
        else Exit();
    });
    // Texts of a right-to-left language mirror the window.
    m_pm.SetRightToLeft(lang_.GetTextOrEmpty("text_direction") == "rtl");
    m_pm.SetTextLanguage(lang_.GetTextOrEmpty("text_language"));
    if (btn_install_) btn_install_->SetEnabled(true);
    // The licence area spans the whole window so that its rows sit below the pages; only those
    // rows (its children) take the mouse, the pages above stay clickable.
    if (lay_license_) lay_license_->SetMouseEnabled(false);
    // The failure page's background is the page itself: a press on it drags the window.
    if (lay_failed_)
        if (CControlUI* bk = lay_failed_->FindControlByName("lbl_bk")) bk->SetMouseEnabled(false);
    if (lbl_folder_bk_) lbl_folder_bk_->SetBkImage("file='folder_bk.png' corner='5,5,5,5'");
    if (edit_install_dir_) edit_install_dir_->SetAttribute("pos", "174,404,442,428");

    const RunConfig& run = mgr_.Run();
    if (run.SelectLang.empty()) mgr_.SetChosenLanguage(lang_.CurrentLanguage());
    lang_.SetCurrentLanguage(run.SelectLang);

    FilterLanglist(mgr_.Product().Languages);
    if (cmb_language_) cmb_language_->SetDropBoxSize({0, cmb_language_->GetCount() * 32 + 2});
    ApplyTexts();
    SetText(lbl_product_name_, mgr_.Product().ProductName);

    // The web views start with their pages: the banner's with the download page, the licence
    // view's when its area opens. Until then a view is blank and no web engine runs, so the
    // start page costs no web process.
    if (web_banner_) web_banner_->SetWebBrowserEventHandler(this);
    if (web_license_) web_license_->SetWebBrowserEventHandler(&license_handler_);

    if (!icon_png_.empty()) SetIconPng(icon_png_);
    Show(lay_before_);
    Show(lay_caption_);
    ResizeClient(m_nWidth, 400);
    m_nWndHeight = 400;

    SetText(edit_install_dir_, run.InstallPath.empty() ? mgr_.Product().DefaultInstallFolder : run.InstallPath);
    if (cbx_ext_install_) cbx_ext_install_->Selected(!run.AgreeExtInstall.empty(), false);

    services_.track_event("downloader_startup", "", "");
    PostMessage(WMU_PREPARE);

    TrackReport& track = TrackReport::Instance();
    if (mgr_.Startup().ForkMode) {
        track.SetAgreedMark();
        track.SetForkedMark();
        track.SetTrackField("isjoinexp", "1");
        PostMessage(WMU_START_DOWNLOAD);
    } else if (run.StartedBefore) {
        track.SetAgreedMark();
        track.SetTrackField("resumedown", "1");
        PostMessage(WMU_START_DOWNLOAD);
    } else {
        services_.track_event("downloader_pop", "", "");
    }

    if (mgr_.Product().FoldBottom == "0") ShowExtendAera(1);
    LayoutAgreementLine();
    m_pm.SetFocus(btn_install_);
}

void OrbWnd::ApplyTexts() {
    const std::pair<CControlUI*, const char*> texts[] = {
        {btn_install_, "Btn_Install"},         {btn_run_, "Btn_Run"},
        {btn_settings_, "Btn_Modify"},         {lbl_install_dir_, "Lbl_InstallFolder"},
        {lbl_language_, "Lbl_selectlang"},     {lbl_progress_tip_, "downloading_tip"},
        {lbl_install_failed_, "install_failed"}, {lbl_tip1_, "if_install_failed_tip"},
        {lbl_tip2_, "check_network"},          {lbl_tip3_, "check_disk"},
        {lbl_tip4_, "retry"},                  {btn_download_pkg_, "download_pkg"},
        {lbl_contact_, "report_contact_tip"},  {btn_help_, "get_help"},
        {btn_send_report_, "send_error_report"},
    };
    for (auto [control, key] : texts) SetText(control, lang_.GetText(key));
    for (auto [edit, key] : {std::pair<CEditUI*, const char*>{edit_contact_, "contact_tip"}, {edit_remark_, "remark_tip"}}) {
        if (!edit) continue;
        edit->SetPlaceholderText(lang_.GetText(key));
        edit->SetToolTip(lang_.GetText(key));
    }
    // Tooltips (and so the names of the picture buttons) in the window's language.
    const std::pair<CControlUI*, const char*> tips[] = {
        {btn_close_, "Btn_Close"},           {btn_minimal_, "Btn_Minimal"},   {btn_select_dir_, "Btn_Browse"},
        {btn_downIcon_, "Btn_Modify"},       {btn_upIcon_, "Btn_Modify"},     {cmb_language_, "Lbl_selectlang"},
    };
    for (auto [control, key] : tips)
        if (control) control->SetToolTip(lang_.GetText(key));
    m_strTrayTip1 = lang_.GetText("TrayIconTip1");
    m_strTrayTip2 = lang_.GetText("TrayIconTip2");
    m_strTrayTip3 = lang_.GetText("TrayIconTip3");
    if (progress_download_) progress_download_->SetValue(0);
    SetText(lbl_progress_value_, ToDecimal(static_cast<int>(m_wShownPercent)) + "%");
    FitTexts();
}

int OrbWnd::TextWidth(const CControlUI* c) const {
    if (!c) return 0;
    int width = m_pm.MeasureText(c->GetText(), c->GetFont()).cx;
    if (auto pad = ParseRect(c->GetAttribute("textpadding"))) width += pad->left + pad->right;
    return width;
}

void OrbWnd::FitTexts() {
    // The skin's positions were drawn for short English texts; a longer text (another language,
    // another font) gets the room it needs where the page has it, and keeps the skin's place
    // otherwise.
    // The control ends where the next one starts, and reaches further left when its text needs it.
    auto grow_left = [this](CControlUI* c, int right) {
        if (!c) return;
        const Rect r = c->GetFixedPos();
        const int need = TextWidth(c) + 2;
        c->SetFixedPos({std::min(r.left, right - need), r.top, right, r.bottom});
    };
    // The settings link ends before its arrow icon, the folder label before the folder box.
    grow_left(btn_settings_, 568);
    grow_left(lbl_install_dir_, 168);
    // The report button keeps its right edge at the page's margin.
    grow_left(btn_send_report_, 565);
    // Failure page: the tips may use the page's whole width.
    for (CControlUI* c : {static_cast<CControlUI*>(lbl_tip1_), static_cast<CControlUI*>(lbl_tip2_),
                          static_cast<CControlUI*>(lbl_tip3_)}) {
        if (!c) continue;
        const Rect r = c->GetFixedPos();
        if (TextWidth(c) + 2 > r.width()) c->SetFixedPos({r.left, r.top, 565, r.bottom});
    }
    // The first tip wraps only when it must: on one line it sits in the middle of its row,
    // clear of the warning icon above it.
    if (lbl_tip1_ && TextWidth(lbl_tip1_) + 2 <= lbl_tip1_->GetFixedPos().width()) lbl_tip1_->SetAttribute("wordbreak", "false");
    // The package link and "again" read as one sentence: the word follows the link's text.
    if (btn_download_pkg_) {
        const Rect r = btn_download_pkg_->GetFixedPos();
        const int right = r.left + TextWidth(btn_download_pkg_) + 2;
        btn_download_pkg_->SetFixedPos({r.left, r.top, right, r.bottom});
        if (lbl_tip4_) {
            const Rect t = lbl_tip4_->GetFixedPos();
            lbl_tip4_->SetFixedPos({right + 4, t.top, std::max(right + 4 + TextWidth(lbl_tip4_) + 2, right + 4 + t.width()), t.bottom});
        }
    }
    if (btn_help_) {
        const Rect r = btn_help_->GetFixedPos();
        if (TextWidth(btn_help_) + 2 > r.width()) btn_help_->SetFixedPos({r.left, r.top, r.left + TextWidth(btn_help_) + 2, r.bottom});
    }
    // The contact request wraps onto a second line above its field when it is too long.
    if (lbl_contact_) {
        const Rect r = lbl_contact_->GetFixedPos();
        if (TextWidth(lbl_contact_) + 2 > r.width()) {
            lbl_contact_->SetAttribute("wordbreak", "true");
            lbl_contact_->SetFixedPos({r.left, 170, r.right, r.bottom});
        }
    }
}

void OrbWnd::FilterLanglist(const std::string& list) {
    assert(IsMainThread());
    const RunConfig& run = mgr_.Run();
    std::string chosen = run.SelectLang;
    const std::vector<std::string> names = SplitTrim(list, ',');
    auto listed = [&](const std::string& text) {
        for (const auto& n : names)
            if (n == text) return true;
        return false;
    };
    if (cmb_language_) {
        cmb_language_->RemoveAll();
        for (const auto& language : lang_.Languages()) cmb_language_->AddItem(language.first, 32);
        if (!names.empty()) {
            for (int i = cmb_language_->GetCount() - 1; i >= 0; --i) {
                const std::string text = cmb_language_->GetItemText(i);
                if (listed(text)) continue;
                cmb_language_->RemoveAt(i);
                if (text == lang_.CurrentLanguage()) {
                    ORB_LOG_INFO("FilterLanglist set: %d", i);
                    chosen = names.front();
                    lang_.SetCurrentLanguage(chosen);
                }
            }
        }
    }
    mgr_.SetChosenLanguage(chosen);
    m_strInitLang = chosen;
    if (!cmb_language_) return;
    for (int i = 0; i < cmb_language_->GetCount(); ++i) {
        if (cmb_language_->GetItemText(i) == run.SelectLang) {
            cmb_language_->SelectItem(i, false, false);
            ORB_LOG_INFO("FilterLanglist select: %d", i);
            break;
        }
    }
}

void OrbWnd::LayoutAgreementLine() {
    CControlUI* pieces[] = {lbl_agree_, btn_privacy_, lbl_and_, btn_eula_, lbl_tail_};
    for (CControlUI* c : pieces)
        if (c) c->SetAttribute("textcolor", "#7a7b7f");
    SetText(lbl_agree_, lang_.GetText("main_privacy_tip"));
    SetText(btn_privacy_, lang_.GetText("privacy_wnd_privacy"));
    SetText(lbl_and_, lang_.GetText("privacy_wnd_and"));
    SetText(btn_eula_, lang_.GetText("privacy_wnd_eula"));
    SetText(lbl_tail_, lang_.GetTextOrEmpty("main_privacy_tip_tail"));
    auto measure = [this](const CControlUI* c) -> TextSize {
        if (!c) return {};
        const Size s = m_pm.MeasureText(c->GetText(), c->GetFont());
        return {s.cx, s.cy};
    };
    const AgreementLine line = orb::ui::LayoutAgreementLine(
        {measure(lbl_agree_), measure(btn_privacy_), measure(lbl_and_), measure(btn_eula_), measure(lbl_tail_)});
    ORB_LOG_INFO("totalWidth = %d", line.total);
    ORB_LOG_INFO("firstLineWidth = %d", line.first);
    ORB_LOG_INFO("secondLineWidth = %d", line.second);
    auto place = [](CControlUI* c, const PieceRect& r) {
        if (c) c->SetFixedPos({r.x, r.y, r.x + r.w, r.y + r.h});
    };
    if (cbx_agree_) {
        cbx_agree_->SetText("");
        // The box is named by the sentence it agrees to, as the line reads.
        std::string sentence;
        for (CControlUI* c : pieces) {
            const std::string text = c ? Trim(c->GetText()) : std::string();
            if (text.empty()) continue;
            sentence += (sentence.empty() ? "" : " ") + text;
        }
        cbx_agree_->SetAccessibleName(sentence);
    }
    place(cbx_agree_, line.check);
    place(lbl_agree_, line.agree);
    place(btn_privacy_, line.privacy);
    place(lbl_and_, line.conj);
    place(btn_eula_, line.eula);
    if (line.tail_shown) place(lbl_tail_, line.tail);
    else Hide(lbl_tail_);
}

// ---------------------------------------------------------------------------------------------
// Extension area and pages

void OrbWnd::ShowExtendAera(int mode) {
    assert(IsMainThread());
    ORB_LOG_INFO("ShowExtendAera, flag=[%d].", mode);
    auto resize = [this](int height) {
        ResizeClient(m_nWidth, height);
        m_nWndHeight = height;
    };
    CControlUI* folder_row[] = {lbl_install_dir_, edit_install_dir_, btn_select_dir_};
    CControlUI* language_row[] = {cmb_language_, lbl_language_};
    if (mode == 0) {
        if (m_nWndHeight != 400) {
            Show(btn_downIcon_);
            Hide(btn_upIcon_);
            for (CControlUI* c : folder_row) Hide(c);
            Hide(lay_license_);
            for (CControlUI* c : language_row) Hide(c);
            resize(400);
        }
        m_nExtMode = 0;
    } else if (mode == 1) {
        if (m_nWndHeight == 440) return;
        Show(btn_upIcon_);
        for (CControlUI* c : folder_row) Show(c);
        Hide(btn_downIcon_);
        Hide(lay_license_);
        for (CControlUI* c : language_row) Hide(c);
        resize(440);
    } else if (mode == 2 || mode == 3) {
        if (m_nWndHeight != 536) {
            Show(btn_downIcon_);
            Show(lay_license_);
            Hide(btn_upIcon_);
            for (CControlUI* c : folder_row) Hide(c);
            for (CControlUI* c : language_row) Hide(c);
            resize(536);
        }
        m_nExtMode = mode;
        const std::string page = mgr_.Product().EffectiveLicenseUrl + (mode == 2 ? "#license" : "#privacy");
        if (WebPagesShownAsPictures()) {
            // No web engine in this process: the area names the page and offers its address.
            Hide(web_license_);
            SetText(lbl_license_title_, lang_.GetText(mode == 2 ? "privacy_wnd_eula" : "privacy_wnd_privacy"));
            license_address_ = page;
            SetText(btn_license_open_, page);
            Show(lbl_license_title_);
            Show(btn_license_open_);
        } else if (web_license_) {
            web_license_->SetHomePage(page);
            web_license_->NavigateHomePage();
        }
    }
}

bool OrbWnd::IsStartPageShown() const { return Visible(lay_before_); }
bool OrbWnd::IsDownloadPageShown() const { return Visible(lay_download_); }
bool OrbWnd::IsFinishPageShown() const { return Visible(lay_after_); }
bool OrbWnd::IsFailurePageShown() const { return Visible(lay_failed_); }

void OrbWnd::ShowDownloadPage() {
    assert(IsMainThread());
    Hide(lay_before_);
    Hide(lay_caption_);
    Hide(lay_license_);
    Show(lay_download_);
    ResizeClient(m_nWidth, 400);
    m_nWndHeight = 400;
    m_nExtMode = 0;
    if (!mask_) {
        mask_ = std::make_unique<CMaskWnd>(*this);
        const Rect r = GetWindowRect();
        if (mask_->CreateOwned(*this, "orb_mask", r.left, r.top) == 0) {
            mask_.reset();
        } else {
            if (CControlUI* min = mask_->MinimalButton()) min->SetFixedXY({608, 4});
            Hide(mask_->CloseButton());
            // A window that is not shown (fork mode) keeps its mask hidden too.
            if (IsWindowVisible() && MaskCanShow()) mask_->ShowWindow(true, true);
        }
    }
    if (!MaskCanShow()) {
        // Without the mask the banner itself is the caption (OnNcHitTest), and the window's
        // own minimise button stays over it, above the banner's page.
        Show(lay_caption_);
        Hide(btn_close_);
        NativeWindow* native = GetNativeWindow();
        if (native && btn_minimal_) native->SetRaisedPart(btn_minimal_->GetPos());
    }
}

bool OrbWnd::MaskCanShow() const {
    // The mask is see-through only where the screen composites windows; elsewhere it would
    // cover the banner with an opaque rectangle, so it stays hidden and the banner shows.
    if (!mask_) return false;
    NativeWindow* native = mask_->GetNativeWindow();
    return mask_->GetBackend() == BackendKind::Headless || (native && native->SupportsAlpha());
}

void OrbWnd::ShowFinishPage() {
    assert(IsMainThread());
    Hide(lay_before_);
    Show(lay_caption_);
    Show(btn_close_);
    if (NativeWindow* native = GetNativeWindow()) native->SetRaisedPart({});
    Hide(lay_download_);
    if (mask_) mask_->ShowWindow(false);
    Show(lay_after_);
    std::string package;
    for (const DownloadTask& t : mgr_.Tasks())
        if (t.Kind == KindProduct) {
            package = t.PackagePath;
            break;
        }
    if (edit_package_) {
        const std::string label = lang_.GetText("Lbl_offlineInstaller") + " ";
        edit_package_->SetText(label + package);
        // A long path keeps its end (the file and its folder) and loses its start to "…".
        const int room = edit_package_->GetFixedPos().width() - 4;
        std::size_t cut = 0;
        while (TextWidth(edit_package_) > room && cut + 8 < package.size()) {
            cut += 4;
            while (cut < package.size() && (static_cast<unsigned char>(package[cut]) & 0xC0) == 0x80) ++cut;
            edit_package_->SetText(label + "\u2026" + package.substr(cut));
        }
        edit_package_->Show();
    }
    ResizeClient(m_nWidth, 400);
    m_nWndHeight = 400;
    m_pm.SetFocus(btn_run_);
    services_.track_event("downloader_finish_pop", "", "");
}

void OrbWnd::ShowFailurePage() {
    assert(IsMainThread());
    SetText(lbl_install_failed_, mgr_.GetDisplayName());
    if (lbl_install_failed_) {
        // A long product name may use the page's width.
        const Rect r = lbl_install_failed_->GetFixedPos();
        if (TextWidth(lbl_install_failed_) + 2 > r.width()) lbl_install_failed_->SetFixedPos({r.left, r.top, 565, r.bottom});
    }
    Hide(lay_before_);
    Show(lay_caption_);
    Show(btn_close_);
    if (NativeWindow* native = GetNativeWindow()) native->SetRaisedPart({});
    Hide(lay_download_);
    if (mask_) mask_->ShowWindow(false);
    Hide(lay_after_);
    Show(lay_failed_);
    m_pm.SetFocus(edit_contact_);
    failure_shown_.store(true);
    if (progress_download_) m_pm.KillTimer(progress_download_, TIMER_PROGRESS);
    services_.track_event("downloader_error_pop", "", "");
}

// ---------------------------------------------------------------------------------------------
// Notifications, messages and hooks

void OrbWnd::Notify(TNotifyUI& msg) {
    assert(IsMainThread());
    CControlUI* sender = msg.pSender;
    if (msg.sType == kNotifyClick) {
        OnClick(msg);
    } else if (msg.sType == kNotifyItemSelect && sender && sender == cmb_language_) {
        const std::string text = cmb_language_->GetText();
        mgr_.SetChosenLanguage(text);
        lang_.SetCurrentLanguage(text);
    } else if (msg.sType == kNotifyTextChanged && sender && sender == edit_contact_) {
        OnContactChanged();
    } else if (msg.sType == kNotifyTimer && sender && sender == progress_download_ && msg.wParam == TIMER_PROGRESS) {
        ProgressTick();
    }
}

LResult OrbWnd::HandleCustomMessage(MsgId msg, WParam w, LParam l, bool& handled) {
    assert(IsMainThread());
    handled = true;
    switch (msg) {
        case WMU_PREPARE: OnPrepareMessage(); break;
        case WMU_START_DOWNLOAD: OnStartDownload(); break;
        case WMU_INSTALL_DONE: OnInstallDone(); break;
        case WMU_PREPARE_AND_START:
            PostMessage(WMU_PREPARE);
            PostMessage(WMU_START_DOWNLOAD);
            break;
        case WMU_BANNER_READY: OnBannerReady(); break;
        case WMU_HIDE_TO_TRAY:
            if (!m_bModalOpen) HideToTray();
            handled = false;
            break;
        case WMU_EXIT: OnExitMessage(); break;
        case WMU_TRAY_NOTIFY:
            if (w == static_cast<WParam>(kTrayIconId)) OnTrayNotify(static_cast<std::uint32_t>(l));
            break;
        case kWmCommand:
            if (w == ID_TRAY_EXIT) OnTrayExit();
            else handled = false;
            break;
        case kWmCopyData:
            if (l) TrackReport::Instance().AddTrackEvent(reinterpret_cast<const CopyDataRecord*>(l)->text);
            handled = false;
            break;
        case kMsgRunUiJobs: RunUiJobs(); break;
        default: handled = false; break;
    }
    return 0;
}

HitTest OrbWnd::OnNcHitTest(Point client_point) {
    CControlUI* hit = m_pm.FindControl(client_point);
    if (!hit) return HitTest::Client;
    const std::string& n = hit->GetName();
    if (n == "lay_main" || n == "lay_caption" || n == "lay_before" || n == "lay_after" || n == "lay_failed")
        return HitTest::Caption;
    // The download page's banner (picture or page) drags the window, as the mask over it does.
    if (IsDownloadPageShown() && (hit == lab_banner_ || hit == web_banner_)) return HitTest::Caption;
    return HitTest::Client;
}

void OrbWnd::OnMove(Point /*top_left*/) {
    if (!mask_) return;
    const Rect r = GetWindowRect();
    const Rect m = mask_->GetWindowRect();
    if (m.left != r.left || m.top != r.top) mask_->MoveWindow(r.left, r.top);
}

// Escape is the close button's click.
bool OrbWnd::ResponseDefaultKeyEvent(Key key) {
    if (key != Key::Escape) return false;
    if (btn_close_ && m_pm.IsOnScreen(*btn_close_)) btn_close_->Activate();
    return true;
}

CControlUI* OrbWnd::CreateControl(std::string_view tag) {
    if (!EqualsIgnoreCase(tag, "WebBrowserEx")) return nullptr;
    auto* browser = new CWebBrowserExUI();
    browser->SetAddressOpener([this](const std::string& address) { return mgr_.OpenUrl(address, false); });
    return browser;
}

bool OrbWnd::RunOnUi(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(ui_jobs_mutex_);
        ui_jobs_.push_back(std::move(fn));
    }
    return PostMessage(kMsgRunUiJobs);
}

void OrbWnd::RunUiJobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(ui_jobs_mutex_);
            if (ui_jobs_.empty()) return;
            job = std::move(ui_jobs_.front());
            ui_jobs_.pop_front();
        }
        job();
    }
}

void OrbWnd::WaitForPreparation(int ms) {
    if (prepare_started_.load() && prepare_thread_) prepare_thread_->Done().Wait(std::chrono::milliseconds(ms));
    RunUiJobs();
}

// ---------------------------------------------------------------------------------------------
// Message box

int OrbWnd::ShowMessageBox(int kind, const std::string& title, const std::string& text, const std::string& ok,
                           const std::string& cancel) {
    assert(IsMainThread());
    // A fork instance shows its boxes too (its own window stays hidden): the 32-bit refusal
    // is one the user must see.
    std::string shown_title = title;
    if (shown_title.empty())
        shown_title = lang_.GetText(kind == kMsgInformation ? "information" : kind == kMsgWarning ? "warning" : "error");
    m_bModalOpen = true;
    CMessageBoxWnd box(shown_title, kind, text, ok, cancel);
    box.SetCloseText(lang_.GetText("Btn_Close"));
    int result = 8;
    if (box.CreateOwned(*this, "messagebox") != 0) {
        box.CenterWindow();
        if (IsDownloadPageShown()) box.SetTopmost(true);
        result = box.ShowModal();
    }
    m_bModalOpen = false;
    box.Close(result);
    // The desktop closing the box counts as its close button.
    return result == 1 || result == 2 ? result : 8;
}

void OrbWnd::SetCloseType(CloseType type) {
    close_type_.store(static_cast<std::int32_t>(type));
    TrackReport::Instance().SetTrackField("closetype", static_cast<std::int32_t>(type));
}

void OrbWnd::Exit() {
    ShowWindow(false);
    PostMessage(WMU_EXIT);
}

bool OrbWnd::ProductInstalled() const {
    return services_.installed_record && services_.installed_record(m_strBrand, ProductId()).has_value();
}

}  // namespace orb::ui
