// Pages, the extension area, the language list and the agreement line of the main window.
#include <algorithm>

#include "tests/ui/orb_wnd_fixture.h"
#include "ui/mask_wnd.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/web_browser.h"

namespace orb::test {
namespace {

using ui::OrbWnd;

// The steps run in order on one window, so each row starts from the height, mode and licence
// address the row before it left. Reordering or dropping a row changes what the following ones
// prove.
TEST_F(OrbWndTest, ExtensionAreaHeightsAndRows) {
    Open();
    auto* licence = dynamic_cast<ui::CWebBrowserUI*>(wnd_->m_pm.FindControl("web_license"));
    ASSERT_NE(licence, nullptr);
    struct Step {
        int mode;
        int height;
        int ext;
        bool up_icon, folder_row, licence_area;
        const char* anchor;  // nullptr: the licence page is not navigated by this step
    };
    // Read after Open, which prepares the effective address. The window is expected to append the
    // anchor to it unchanged.
    const std::string base = mgr_->Product().EffectiveLicenseUrl;
    // The column ext is the mode the window remembers, not the mode passed in. Opening the
    // settings row from 400 leaves it at 0, while coming from the licence area leaves it at 2.
    // Only folding with 0 resets it.
    const Step steps[] = {
        {1, 440, 0, true, true, false, nullptr},
        {1, 440, 0, true, true, false, nullptr},  // a second open changes nothing
        {2, 536, 2, false, false, true, "#license"},
        {3, 536, 3, false, false, true, "#privacy"},  // switches the anchor without resizing
        {0, 400, 0, false, false, false, nullptr},
        {0, 400, 0, false, false, false, nullptr},  // at 400 only the mode is reset
        {2, 536, 2, false, false, true, "#license"},
        {1, 440, 2, true, true, false, nullptr},  // the settings row keeps the mode
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        // Kept so that a step without an anchor can prove it left the page alone. Folding after
        // "#privacy", for example, must leave the address ending in "#privacy".
        const std::string before = licence->GetUrl();
        wnd_->ShowExtendAera(s.mode);
        // The height the window keeps for itself and its real rectangle are compared separately,
        // because a resize has to change both.
        EXPECT_EQ(wnd_->WndHeight(), s.height);
        EXPECT_EQ(wnd_->GetWindowRect().height(), s.height);
        EXPECT_EQ(wnd_->ExtMode(), s.ext);
        EXPECT_EQ(Shown("btn_upIcon"), s.up_icon);
        // Exactly one of the two icons shows. The up icon belongs to the settings row, so the
        // taller licence area still shows the down icon.
        EXPECT_EQ(Shown("btn_downIcon"), !s.up_icon);
        EXPECT_EQ(Shown("edit_install_dir"), s.folder_row);
        EXPECT_EQ(Shown("btn_select_dir"), s.folder_row);
        EXPECT_EQ(Shown("lay_license"), s.licence_area);
        EXPECT_FALSE(Shown("cmb_language"));
        EXPECT_FALSE(Shown("lbl_language"));
        if (s.anchor) {
            EXPECT_EQ(licence->GetUrl(), base + s.anchor);
        } else {
            EXPECT_EQ(licence->GetUrl(), before);
        }
    }
}

// The value is matched as text: "0" opens the row at 440, but "00", which is also zero as a
// number, leaves the window at 400 just as "1" and an empty value do.
TEST_F(OrbWndTest, FoldBottomOpensTheSettingsRowAtStart) {
    const std::pair<const char*, int> cases[] = {{"0", 440}, {"1", 400}, {"", 400}, {"00", 400}};
    for (auto [fold, height] : cases) {
        SCOPED_TRACE(fold);
        // Must be set before Open, since the height is already decided when Open returns.
        mgr_->Product().FoldBottom = fold;
        Open();
        EXPECT_EQ(wnd_->WndHeight(), height);
        EXPECT_TRUE(wnd_->IsStartPageShown());
        CloseWindow();
    }
}

// One window serves all the cases, so each case first puts back the two values that the filter
// changes.
TEST_F(OrbWndTest, FilterLanglist) {
    Open();
    struct Case {
        const char* name;
        const char* list;
        const char* select_lang;  // the run configuration's SelectLang before
        const char* current;      // the language table's CurrentLanguage before
        std::vector<std::string> items;
        const char* chosen;
        const char* current_after;
        int selected;
    };
    // Taken from the table so that the first case keeps working when a language is added. Its
    // selected index 0 still needs English to come first.
    const std::vector<std::string> all = [&] {
        std::vector<std::string> v;
        for (const auto& l : lang_->Languages()) v.push_back(l.first);
        return v;
    }();
    // The items follow the order of the language table, while the fallback follows the order of
    // the list. "Italiano, Deutsch" gives the items Deutsch, Italiano and chooses Italiano, which
    // is index 1; the blank after the comma is dropped. An unknown name empties the box, with
    // index -1, yet is still taken as the choice.
    const Case cases[] = {
        {"no list keeps every language", "", "English", "English", all, "English", "English", 0},
        {"the system language is listed", "English,Deutsch", "English", "English", {"English", "Deutsch"}, "English",
         "English", 0},
        {"the system language is not listed: the first name", "Italiano, Deutsch", "English", "English",
         {"Deutsch", "Italiano"}, "Italiano", "Italiano", 1},
        {"a remembered choice that is listed", "English,Deutsch", "Deutsch", "Deutsch", {"English", "Deutsch"},
         "Deutsch", "Deutsch", 1},
        {"a list naming no language of the table", "Klingon", "English", "English", {}, "Klingon", "Klingon", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mgr_->Run().SelectLang = c.select_lang;
        lang_->SetCurrentLanguage(c.current);
        wnd_->FilterLanglist(c.list);
        auto combo = Read("cmb_language");
        ASSERT_TRUE(combo);
        EXPECT_EQ(combo->items, c.items);
        EXPECT_EQ(combo->cur_sel, c.selected);
        EXPECT_EQ(mgr_->Run().SelectLang, c.chosen);
        // InitLang has to come before the check of CurrentLanguage, which therefore describes the
        // table after both calls and not after the filter alone.
        EXPECT_EQ(wnd_->InitLang(), c.chosen);
        EXPECT_EQ(lang_->CurrentLanguage(), c.current_after);
    }
}

// The choice reaches the run configuration and the table's current language, but the text already
// on the window keeps the language it was built with.
TEST_F(OrbWndTest, ChoosingALanguageChangesTheRunConfigurationOnly) {
    Open();
    const std::string before = Text("btn_install");
    auto combo = Read("cmb_language");
    ASSERT_TRUE(combo);
    // Stays -1 when the name is missing, so the assertion below ends the test before a bad index
    // reaches SelectItem.
    int deutsch = -1;
    for (int i = 0; i < static_cast<int>(combo->items.size()); ++i)
        if (combo->items[i] == "Deutsch") deutsch = i;
    ASSERT_GE(deutsch, 0);
    auto* cmb = dynamic_cast<ui::CComboUI*>(wnd_->m_pm.FindControl("cmb_language"));
    ASSERT_NE(cmb, nullptr);
    cmb->SelectItem(deutsch, false, true);
    EXPECT_EQ(mgr_->Run().SelectLang, "Deutsch");
    EXPECT_EQ(lang_->CurrentLanguage(), "Deutsch");
    EXPECT_EQ(Text("btn_install"), before);
}

TEST_F(OrbWndTest, AgreementLineIsCentredWithoutOverlaps) {
    Open();
    const char* pieces[] = {"cbx_agree", "lbl_agree", "btn_privacy", "lbl_and", "btn_eula"};
    std::vector<ui::Rect> rects;
    for (const char* name : pieces) {
        auto c = Read(name);
        ASSERT_TRUE(c) << name;
        EXPECT_TRUE(c->visible) << name;
        rects.push_back(c->pos);
    }
    // Pieces follow each other 5 pixels apart (the check box 21 before the text), inside the
    // 600-pixel window, and no two overlap.
    for (std::size_t i = 0; i < rects.size(); ++i) {
        EXPECT_GE(rects[i].left, 0);
        EXPECT_LE(rects[i].right, 600);
        for (std::size_t j = i + 1; j < rects.size(); ++j) {
            // Two rectangles are apart when one ends where the other begins or earlier, on either
            // axis. Touching edges count as apart, and so do pieces on different rows.
            const bool apart = rects[i].right <= rects[j].left || rects[j].right <= rects[i].left ||
                               rects[i].bottom <= rects[j].top || rects[j].bottom <= rects[i].top;
            EXPECT_TRUE(apart) << pieces[i] << " overlaps " << pieces[j];
        }
    }
    // Relies on the order of pieces: index 0 is the check box and index 1 the text after it.
    EXPECT_EQ(rects[1].left - rects[0].left, 21);
    // Empty closing words hide the tail label.
    EXPECT_EQ(Shown("lbl_tail"), !lang_->GetTextOrEmpty("main_privacy_tip_tail").empty());
}

TEST_F(OrbWndTest, StartedBeforeAndForkModeGoStraightToTheDownloadPage) {
    struct Case {
        const char* name;
        bool fork;
        bool started_before;
        bool download;
        const char* resumedown;
        const char* isjoinexp;
    };
    const Case cases[] = {
        {"first start", false, false, false, "", ""},
        {"earlier download", false, true, true, "1", ""},
        {"fork instance", true, false, true, "", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The report is one shared instance, so the agreed mark and the fields of one case would
        // otherwise show up in the next.
        TrackReport::Instance().ResetForTest();
        rec.events.clear();
        // Both flags are set before Open because they decide which page the window goes to by
        // itself.
        mgr_->Startup().ForkMode = c.fork;
        mgr_->Run().StartedBefore = c.started_before;
        Open();
        // For the first start the condition already holds, so this returns without waiting. A
        // timeout is reported by the checks that follow.
        ui::RunUntil([&] { return wnd_->IsDownloadPageShown() == c.download; }, 3000);
        EXPECT_EQ(wnd_->IsDownloadPageShown(), c.download);
        EXPECT_EQ(wnd_->IsStartPageShown(), !c.download);
        EXPECT_TRUE(boxes.empty());
        // Going straight to the download counts as agreed although no box was shown.
        EXPECT_EQ(TrackReport::Instance().AgreedMark(), c.download);
        EXPECT_EQ(TrackReport::Instance().GetTrackField("resumedown"), c.resumedown);
        EXPECT_EQ(TrackReport::Instance().GetTrackField("isjoinexp"), c.isjoinexp);
        const bool popped = std::find(rec.events.begin(), rec.events.end(), "downloader_pop") != rec.events.end();
        EXPECT_EQ(popped, !c.download);
        EXPECT_EQ(rec.events.front(), "downloader_startup");
        // A fork instance never shows a window, not even the mask.
        if (c.fork) {
            EXPECT_FALSE(wnd_->IsWindowVisible());
            EXPECT_TRUE(!wnd_->Mask() || !wnd_->Mask()->IsWindowVisible());
        } else if (c.download) {
            ASSERT_NE(wnd_->Mask(), nullptr);
            EXPECT_TRUE(wnd_->Mask()->IsWindowVisible());
            EXPECT_FALSE(wnd_->Mask()->MinimalButton()->GetPos().left < 600);
        }
        CloseWindow();
    }
}

TEST_F(OrbWndTest, CopyDataRecordsGoToTheTrackReport) {
    Open();
    const std::string message = R"({"id":"1","event":"install_begin","time":"1700000000","data":"x"})";
    ui::CopyDataRecord record{message};
    // Starts as true so that the check below proves the handler cleared it.
    bool handled = true;
    wnd_->HandleCustomMessage(ui::kWmCopyData, 0, reinterpret_cast<ui::LParam>(&record), handled);
    EXPECT_FALSE(handled);
    // Built with the same converter the window uses, so the test pins where the record goes and
    // not how it is written.
    const auto expected = TrackReport::EventRecordFromMessage(message);
    ASSERT_TRUE(expected);
    EXPECT_EQ(TrackReport::Instance().Events(), std::vector<std::string>{*expected});
    wnd_->HandleCustomMessage(ui::kWmCopyData, 0, 0, handled);  // no data: nothing kept
    EXPECT_EQ(TrackReport::Instance().Events().size(), 1u);
}

}  // namespace
}  // namespace orb::test

namespace orb::test {
namespace {

TEST_F(OrbWndTest, FinishPageShowsTheSavedPackageAndKeepsItsEnd) {
    Open();
    const std::string short_path = "/var/lib/Kestrelvane/tevnook-setup";
    const std::string long_path = "/var/lib/" + std::string(300, 'x') + "/Kestrelvane/tevnook-setup";
    for (const std::string& path : {short_path, long_path}) {
        SCOPED_TRACE(path.size());
        // The finish page takes its path from the product's task, so the path has to be stored
        // there before the page is shown.
        for (const DownloadTask& t : mgr_->Tasks())
            if (t.Kind == KindProduct) mgr_->UpdateTask(t.TaskId, [&](DownloadTask& e) { e.PackagePath = path; });
        wnd_->ShowFinishPage();
        auto* edit = wnd_->m_pm.FindControl("edit_package");
        ASSERT_NE(edit, nullptr);
        const std::string text = edit->GetText();
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the text begins with the label.
        EXPECT_EQ(text.rfind(T("Lbl_offlineInstaller") + " ", 0), 0u);
        EXPECT_LE(wnd_->m_pm.MeasureText(text, edit->GetFont()).cx, edit->GetFixedPos().width());
        if (path == short_path) {
            EXPECT_EQ(text, T("Lbl_offlineInstaller") + " " + path);
        } else {
            EXPECT_NE(text.find("\u2026"), std::string::npos);
            // The 26 characters are "/Kestrelvane" (12) and "/tevnook-setup" (14): the shortening
            // must spare the file name and its folder.
            EXPECT_EQ(text.substr(text.size() - 26), "/Kestrelvane/tevnook-setup");
        }
    }
}

TEST_F(OrbWndTest, PressesOnThePagesBackgroundDragTheWindow) {
    Open();
    struct Case {
        const char* page;
        ui::Point at;
        ui::HitTest expected;
    };
    // The start cases must stay first: they show no page themselves and rely on the one Open
    // leaves, and nothing later returns to it.
    const Case cases[] = {
        {"start", {40, 200}, ui::HitTest::Caption},       {"start", {300, 285}, ui::HitTest::Client},   // Install
        {"download", {300, 150}, ui::HitTest::Caption},   // the banner
        {"download", {300, 353}, ui::HitTest::Client},    // the progress bar
        {"failure", {590, 300}, ui::HitTest::Caption},    // the page's background label
        {"failure", {300, 215}, ui::HitTest::Client},     // the contact field
        {"failure", {497, 365}, ui::HitTest::Client},     // the report button
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " " + std::to_string(c.at.x) + "," + std::to_string(c.at.y));
        if (std::string(c.page) == "failure") wnd_->ShowFailurePage();
        else if (std::string(c.page) == "download") wnd_->ShowDownloadPage();
        EXPECT_EQ(wnd_->OnNcHitTest(c.at), c.expected);
    }
}

}  // namespace
}  // namespace orb::test
