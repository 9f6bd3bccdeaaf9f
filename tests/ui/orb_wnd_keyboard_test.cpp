// The main window as a keyboard and a screen reader meet it: where focus starts on each page,
// what Enter and Escape do there and in the boxes, and the names, descriptions and tooltips the
// window gives its controls from the language table.
#include "tests/ui/orb_wnd_fixture.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/paint_manager.h"

namespace orb::test {
namespace {

std::string Focused(ui::WindowImplBase& w) {
    ui::CControlUI* f = w.GetPaintManager().GetFocus();
    return f ? f->GetName() : "";
}

TEST_F(OrbWndTest, FocusStartsOnTheMainButtonOfEachPage) {
    Open();
    EXPECT_EQ(Focused(*wnd_), "btn_install");
    wnd_->ShowFinishPage();
    EXPECT_EQ(Focused(*wnd_), "btn_run");
    wnd_->ShowFailurePage();
    EXPECT_EQ(Focused(*wnd_), "edit_contact");
}

TEST_F(OrbWndTest, EnterOnInstallIsItsClick) {
    struct Case {
        const char* name;
        bool tick;
        std::deque<int> answers;
        std::vector<std::string> boxes;
        bool starts;
    };
    const Case cases[] = {
        {"ticked: installs", true, {}, {}, true},
        {"not ticked: the privacy box asks, refused", false, {2}, {"<privacy>"}, false},
        {"not ticked: the privacy box asks, agreed", false, {1}, {"<privacy>"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        Open();
        AnswerBoxes(c.answers);
        if (c.tick) {
            ASSERT_TRUE(ui::ToggleCheckBox(*wnd_, "cbx_agree"));
            wnd_->GetPaintManager().SetFocus(wnd_->GetPaintManager().FindControl("btn_install"));
        }
        ASSERT_EQ(Focused(*wnd_), "btn_install");
        wnd_->OnNativeKey(ui::Key::Return);
        ui::DrainPendingEvents();
        EXPECT_EQ(BoxTexts(), c.boxes);
        EXPECT_EQ(wnd_->IsDownloadPageShown(), c.starts);
        CloseWindow();
        TrackReport::Instance().ResetForTest();
    }
}

TEST_F(OrbWndTest, EscapeIsTheWayOutOfEveryBoxAndTheWindow) {
    // A box that is really asked: the responder presses Escape in it and lets it close itself.
    std::vector<std::pair<std::string, std::optional<int>>> answered;
    auto escape_in_boxes = [&] {
        ui::SetModalResponder([&](ui::WindowImplBase& box) -> std::optional<int> {
            box.OnNativeKey(ui::Key::Escape);
            answered.push_back({box.GetWindowClassName(), box.GetCloseCode()});
            return std::nullopt;
        });
    };
    // The privacy box: "Do not agree", so nothing starts.
    Open();
    escape_in_boxes();
    ASSERT_TRUE(Click("btn_install"));
    ui::DrainPendingEvents();
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.front(), (std::pair<std::string, std::optional<int>>{"orb_privacybox", 2}));
    EXPECT_TRUE(wnd_->IsStartPageShown());
    CloseWindow();

    // A message box: the desktop's close (8), which for "already installed" stops.
    answered.clear();
    installed_version = "2.0.0";
    Open();
    mgr_->Product().Runtime.version = "2.0.0";
    escape_in_boxes();
    ASSERT_TRUE(ui::ToggleCheckBox(*wnd_, "cbx_agree"));
    ASSERT_TRUE(Click("btn_install"));
    ui::DrainPendingEvents();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered.front(), (std::pair<std::string, std::optional<int>>{"orb_messagebox", 8}));
    EXPECT_FALSE(wnd_->IsDownloadPageShown());
    CloseWindow();

    // The main window: its close button, which asks "cancel the process?" while nothing is
    // installed; Escape in that box keeps the window.
    answered.clear();
    installed_version.clear();
    Open();
    escape_in_boxes();
    wnd_->OnNativeKey(ui::Key::Escape);
    ui::DrainPendingEvents();
    std::vector<std::pair<std::string, std::optional<int>>> by_escape = answered;
    CloseWindow();
    answered.clear();
    Open();
    escape_in_boxes();
    ASSERT_TRUE(Click("btn_close"));
    ui::DrainPendingEvents();
    EXPECT_EQ(by_escape, answered);
    EXPECT_EQ(answered, (std::vector<std::pair<std::string, std::optional<int>>>{{"orb_messagebox", 8}}));
    EXPECT_FALSE(wnd_->IsClosing());
}

TEST_F(OrbWndTest, ReturnInABoxIsItsFirstButton) {
    std::vector<std::pair<std::string, std::optional<int>>> answered;
    ui::SetModalResponder([&](ui::WindowImplBase& box) -> std::optional<int> {
        box.OnNativeKey(ui::Key::Return);
        answered.push_back({box.GetWindowClassName(), box.GetCloseCode()});
        return std::nullopt;
    });
    // The privacy box agrees and the install starts; the "cancel the process?" box says OK.
    Open();
    ASSERT_TRUE(Click("btn_install"));
    ui::DrainPendingEvents();
    EXPECT_EQ(answered, (std::vector<std::pair<std::string, std::optional<int>>>{{"orb_privacybox", 1}}));
    EXPECT_TRUE(wnd_->IsDownloadPageShown());
    CloseWindow();
    answered.clear();
    Open();
    ASSERT_TRUE(Click("btn_close"));
    ui::DrainPendingEvents();
    EXPECT_EQ(answered, (std::vector<std::pair<std::string, std::optional<int>>>{{"orb_messagebox", 1}}));
}

TEST_F(OrbWndTest, NamesAndTooltipsComeFromTheLanguageTable) {
    Open();
    ui::CPaintManagerUI& pm = wnd_->GetPaintManager();
    auto name = [&](const char* control) { return pm.FindControl(control)->GetAccessibleName(); };
    const std::string sentence = T("main_privacy_tip") + " " + T("privacy_wnd_privacy") + " " + T("privacy_wnd_and") +
                                 " " + T("privacy_wnd_eula");
    EXPECT_EQ(name("cbx_agree"), sentence);
    EXPECT_EQ(name("btn_close"), T("Btn_Close"));
    EXPECT_EQ(name("btn_minimal"), T("Btn_Minimal"));
    EXPECT_EQ(name("btn_select_dir"), T("Btn_Browse"));
    EXPECT_EQ(name("edit_install_dir"), T("Lbl_InstallFolder"));
    EXPECT_EQ(name("cmb_language"), T("Lbl_selectlang"));
    EXPECT_EQ(pm.FindControl("btn_privacy")->GetExposedRole(), ui::AccessibleRole::Link);
    EXPECT_EQ(pm.FindControl("btn_eula")->GetExposedRole(), ui::AccessibleRole::Link);
    EXPECT_FALSE(pm.FindControl("btn_downIcon")->IsAccessible());
    EXPECT_EQ(pm.FindControl("edit_contact")->GetAccessibleDescription(), T("contact_tip"));
    EXPECT_EQ(pm.FindControl("edit_remark")->GetAccessibleDescription(), T("remark_tip"));
    // No English text of the skin is left as a name or tooltip.
    pm.ForEachControl([&](ui::CControlUI* c) {
        for (const char* english : {"Agreement", "Options", "Browse", "Language", "Install folder", "Minimize"}) {
            EXPECT_NE(c->GetToolTip(), english) << c->GetName();
            EXPECT_NE(c->GetAccessibleName(), english) << c->GetName();
        }
    });
}

TEST_F(OrbWndTest, TheFolderPickerOpensInTheShownFolderWithButtonsInTheWindowsLanguage) {
    Open();
    wnd_->ShowExtendAera(1);
    const std::string shown = Text("edit_install_dir");
    ASSERT_TRUE(Click("btn_select_dir"));
    ASSERT_EQ(rec.browse_requests.size(), 1u);
    EXPECT_EQ(rec.browse_requests[0].start_folder, shown);
    EXPECT_EQ(rec.browse_requests[0].prompt, T("SelectFolderTip"));
    EXPECT_EQ(rec.browse_requests[0].accept, T("ok"));
    EXPECT_EQ(rec.browse_requests[0].cancel, T("cancel"));
}

}  // namespace
}  // namespace orb::test
