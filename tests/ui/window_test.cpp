// Windows on the headless backend: messages, timers, notifications, modal loops, the window
// channel, placement and the automation surface.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/window_channel.h"
#include "resources/compiled_resources.h"
#include "tests/ui/test_window.h"
#include "ui/toolkit/automation.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/folder_chooser.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/web_browser.h"

namespace orb::ui {
namespace {

using test::TestWindow;

// The modal responder and the work area are not tied to one window, so each test begins by setting
// them back. CentringAndResizing changes the work area and leaves it to the next SetUp to restore
// it.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitMainThread();
        InstallCompiledResources();
        ASSERT_TRUE(SkinArchive::LoadFromResource(133, "skin.xml"));
        SetModalResponder(nullptr);
        SetHeadlessWorkArea({0, 0, 1920, 1080});
    }
    // A test's responder may capture its locals by reference, and those are gone by now. The
    // responder is therefore cleared first, and then what the test left in the queue runs out so
    // that the next test does not meet it.
    void TearDown() override {
        SetModalResponder(nullptr);
        DrainPendingEvents();
    }
};

// The expected order is exact: 1 from this thread, 2 to 50 from the worker, 51 from this thread,
// then 100. Number 100 is posted while 1 is being handled, when 2 to 51 are already queued, so it
// comes last.
TEST_F(WindowTest, PostedMessagesRunInOrderOnTheMainContextNeverReentrant) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    std::vector<WParam> order;
    bool inside = false;
    bool reentered = false;
    // The flag is up for the whole body, including the nested PostMessage. If posting ran the
    // handler directly, the inner call would find the flag set. The vector and the flags need no
    // lock because the handler runs on the main thread, which it checks itself.
    w.on_message = [&](MsgId msg, WParam wp, LParam, bool& handled) -> LResult {
        if (inside) reentered = true;
        inside = true;
        EXPECT_TRUE(IsMainThread());
        order.push_back(wp);
        if (msg == 0x8064 && wp == 1) w.PostMessage(0x8064, 100);  // runs after everything queued before it
        inside = false;
        handled = true;
        return 0;
    };
    w.PostMessage(0x8064, 1);
    std::thread worker([&] {
        for (WParam i = 2; i <= 50; ++i) w.PostMessage(0x8064, i);
    });
    // The worker has to finish before 51 is posted, or 51 could land among the worker's numbers
    // and the expected order would no longer be fixed.
    worker.join();
    w.PostMessage(0x8064, 51);
    EXPECT_TRUE(order.empty());  // nothing runs inside PostMessage
    // 52 messages: the numbers 1 to 51 and the one extra, 100.
    ASSERT_TRUE(RunUntil([&] { return order.size() == 52; }, 5000));
    std::vector<WParam> expected;
    for (WParam i = 1; i <= 51; ++i) expected.push_back(i);
    expected.push_back(100);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(reentered);
    w.Close(0);
}

// The window answers with twice the number sent, so 21 gives 42 on the direct path and 5 gives 10
// on the path through the other thread.
TEST_F(WindowTest, SendMessageFromAnotherThreadWaitsForTheMainThread) {
    TestWindow w("skin.xml");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    EXPECT_EQ(w.SendMessage(0x8100, 21), 42);  // main thread: direct
    std::atomic<LResult> result{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = w.SendMessage(0x8100, 5);
        done = true;
    });
    // The loop must run before the join. The worker's SendMessage waits for this thread to handle
    // the message, so joining first would leave both threads waiting for each other.
    ASSERT_TRUE(RunUntil([&] { return done.load(); }, 5000));
    worker.join();
    EXPECT_EQ(result.load(), 10);
    // One record for each send: the direct one and the worker's.
    ASSERT_EQ(w.messages.size(), 2u);
    w.Close(0);
}

// The window lives on the heap because it deletes itself. A message is queued before Close and
// another is tried after it, which covers both a closed window and a deleted one.
TEST_F(WindowTest, MessagesToAClosedWindowAreDropped) {
    auto* w = new TestWindow("skin.xml");
    ASSERT_NE(w->Create(nullptr, "t", 0, 0), 0u);
    bool gone = false;
    w->on_message = [&](MsgId, WParam, LParam, bool&) -> LResult {
        ADD_FAILURE() << "a message reached a closed window";
        return 0;
    };
    // This callback is stored in the window it deletes, so the flag is set before the delete;
    // afterwards the callback's captures are gone too.
    w->on_final = [&] {
        gone = true;
        delete w;
    };
    w->PostMessage(0x8064, 1);
    w->Close(3);  // the posted message is still queued: it reaches neither the closed window
    // The object must still exist for this call: Close only starts the end, and on_final, with its
    // delete, comes from the loop below.
    EXPECT_FALSE(w->PostMessage(0x8064, 2));
    ASSERT_TRUE(RunUntil([&] { return gone; }, 2000));  // nor the deleted one
    DrainPendingEvents();
}

TEST_F(WindowTest, TimersRaiseTimerNotificationsFromTheirControl) {
    TestWindow w("skin.xml");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    CPaintManagerUI& pm = w.GetPaintManager();
    CControlUI* bar = pm.FindControl("progress_download");
    CControlUI* btn = pm.FindControl("btn_install");
    // A timer needs a control to report from and an interval above zero; both calls are refused
    // instead of starting something.
    EXPECT_FALSE(pm.SetTimer(nullptr, 1, 10));
    EXPECT_FALSE(pm.SetTimer(bar, 1, 0));
    ASSERT_TRUE(pm.SetTimer(bar, 1001, 10));
    ASSERT_TRUE(pm.SetTimer(btn, 7, 35));
    // A note reads type, sender and wParam, and for a timer wParam is its id. By the time the 35
    // ms timer has fired once, the 10 ms timer could have fired about three times; the test asks
    // for only two, which leaves room for a slow machine.
    ASSERT_TRUE(RunUntil([&] { return std::count(w.notes.begin(), w.notes.end(), "timer:btn_install:7") == 1; }, 3000));
    long fast = std::count(w.notes.begin(), w.notes.end(), "timer:progress_download:1001");
    EXPECT_GE(fast, 2);
    // The first kill finds the timer and the second has nothing left to kill, which the return
    // value tells apart. The form without an id then stops the button's timer.
    EXPECT_TRUE(pm.KillTimer(bar, 1001));
    EXPECT_FALSE(pm.KillTimer(bar, 1001));
    pm.KillTimer(btn);
    w.notes.clear();
    // The condition is never true, so this simply runs the loop for 80 ms. That is twice the
    // period of the slower timer and eight times that of the faster one, so a survivor would leave
    // a note.
    RunUntil([] { return false; }, 80);
    EXPECT_TRUE(w.notes.empty());

    // A timer the handler kills while it fires stops there.
    ASSERT_TRUE(pm.SetTimer(bar, 2, 5));
    // The kill happens inside the notification itself. At 5 ms the following 60 ms have room for
    // about twelve firings, yet exactly one note may appear.
    w.on_notify = [&](TNotifyUI& msg) {
        if (msg.sType == kNotifyTimer) pm.KillTimer(msg.pSender, static_cast<unsigned>(msg.wParam));
    };
    RunUntil([] { return false; }, 60);
    EXPECT_EQ(w.notes, (std::vector<std::string>{"timer:progress_download:2"}));
    w.Close(0);
}

TEST_F(WindowTest, ModalLoopReturnsTheCloseCodeOwnerInsensitiveMeanwhile) {
    TestWindow owner("skin.xml", "ORB");
    ASSERT_NE(owner.Create(nullptr, "owner", 0, 0), 0u);
    owner.ShowWindow();
    TestWindow box("messagebox.xml", "orb_messagebox");
    ASSERT_NE(box.Create(&owner, "messagebox", 0x80B, 0), 0u);
    bool owner_was_insensitive = false;
    // The owner's state has to be read here, while the modal loop runs, because ShowModal has made
    // the owner sensitive again by the time it returns. The message's wParam serves as the close
    // code.
    box.on_message = [&](MsgId, WParam w, LParam, bool& handled) -> LResult {
        owner_was_insensitive = !owner.GetNativeWindow()->IsSensitive();
        EXPECT_TRUE(box.IsModal());
        box.Close(static_cast<int>(w));
        handled = true;
        return 0;
    };
    // Posted beforehand, since ShowModal does not return until the box closes. The modal loop
    // itself delivers the message, whose 8 travels through Close to become the result.
    box.PostMessage(0x8200, 8);
    EXPECT_EQ(box.ShowModal(), 8);
    EXPECT_TRUE(owner_was_insensitive);
    EXPECT_TRUE(owner.GetNativeWindow()->IsSensitive());
    EXPECT_FALSE(box.IsWindowVisible());
    box.Close(1);  // a second close changes nothing
    EXPECT_EQ(box.GetCloseCode(), 8);
    owner.Close(0);
}

TEST_F(WindowTest, ModalLoopClosedByAClickOnTheBox) {
    TestWindow box("messagebox.xml", "orb_messagebox");
    ASSERT_NE(box.Create(nullptr, "messagebox", 0x80B, 0), 0u);
    // A click only works on a control that is shown, so the button is made visible first;
    // btn_cancel stays hidden and serves as the counterexample.
    box.GetPaintManager().FindControl("btn_ok")->Show();
    box.on_notify = [&](TNotifyUI& msg) {
        if (msg.sType == kNotifyClick && msg.pSender->GetName() == "btn_ok") box.Close(1);
    };
    // The clicks are handed over before ShowModal, as that call blocks this thread. The refused
    // click on btn_cancel raises nothing, so the 1 returned can only come from btn_ok.
    InvokeOnMain([&] {
        EXPECT_FALSE(ClickControl(box, "btn_cancel"));  // hidden
        EXPECT_TRUE(ClickControl(box, "btn_ok"));
    });
    EXPECT_EQ(box.ShowModal(), 1);
}

TEST_F(WindowTest, ModalResponderAnswersAfterTheInitHook) {
    TestWindow box("messagebox.xml", "orb_messagebox");
    box.on_init = [](TestWindow& w) { w.GetPaintManager().FindControl("lbl_title")->SetText("Question"); };
    std::string seen;
    // A value from the responder becomes the result of ShowModal without anyone closing the box.
    // It reads the title set by on_init, which proves that the hook ran earlier.
    SetModalResponder([&](WindowImplBase& w) -> std::optional<int> {
        seen = ReadControl(w, "lbl_title")->text;
        return 2;
    });
    ASSERT_NE(box.Create(nullptr, "messagebox", 0x80B, 0), 0u);
    EXPECT_EQ(box.ShowModal(), 2);
    EXPECT_EQ(seen, "Question");
    EXPECT_FALSE(box.IsWindowVisible());

    // A responder that lets the box run: the loop waits for a close.
    TestWindow other("messagebox.xml", "orb_messagebox");
    SetModalResponder([](WindowImplBase&) -> std::optional<int> { return std::nullopt; });
    ASSERT_NE(other.Create(nullptr, "messagebox", 0x80B, 0), 0u);
    InvokeOnMain([&] { other.Close(5); });
    EXPECT_EQ(other.ShowModal(), 5);
}

TEST_F(WindowTest, CloseInsideAClickHandlerThatDeletesTheWindow) {
    auto* w = new TestWindow("messagebox.xml");
    ASSERT_NE(w->Create(nullptr, "m", 0x80B, 0), 0u);
    bool gone = false;
    // Close is called here from within the window's own OnNativeMouseUp. Deleting the window at
    // that point would let the calls still on the stack return into a freed object, so the
    // deletion has to wait for the loop.
    w->on_notify = [&](TNotifyUI& msg) {
        if (msg.sType == kNotifyClick) w->Close(8);
    };
    w->on_final = [&] {
        gone = true;
        delete w;
    };
    // The user's press and release on the close button.
    CControlUI* close = w->GetPaintManager().FindControl("btn_close");
    // A point five pixels inside the button's top left corner, in client coordinates, the same for
    // press and release so that the pair counts as a click.
    Point p{close->GetPos().left + 5, close->GetPos().top + 5};
    w->OnNativeMouseDown(p);
    w->OnNativeMouseUp(p);
    EXPECT_FALSE(gone);  // destroyed after the handler returned
    ASSERT_TRUE(RunUntil([&] { return gone; }, 2000));
}

TEST_F(WindowTest, ChannelDeliversTextRecordsActivateAndClassQuery) {
    TestWindow w("skin.xml", "ORB");
    WindowId id = w.Create(nullptr, "t", 0, 0);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(w.GetHWND(), id);
    EXPECT_EQ(platform::QueryWindowClass(id), "ORB");
    std::string received;
    // For kWmCopyData the LParam is a pointer to the record. The text is copied into a string
    // during the call, and the pointer is not kept.
    w.on_message = [&](MsgId msg, WParam, LParam l, bool& handled) -> LResult {
        if (msg == kWmCopyData) received = reinterpret_cast<const CopyDataRecord*>(l)->text;
        handled = true;
        return 0;
    };
    // Quotes, an equals sign and a letter outside ASCII must arrive unchanged. Text alone leaves
    // the window hidden; only the activate request further down shows it.
    ASSERT_TRUE(platform::SendWindowText(id, "event=\"x\" data=ü"));
    ASSERT_TRUE(RunUntil([&] { return !received.empty(); }, 3000));
    EXPECT_EQ(received, "event=\"x\" data=ü");
    EXPECT_FALSE(w.IsWindowVisible());
    ASSERT_TRUE(platform::SendWindowActivate(id));
    ASSERT_TRUE(RunUntil([&] { return w.IsWindowVisible(); }, 3000));
    w.Close(0);
    DrainPendingEvents();
    // After the close has run through the loop, the window no longer has an id, and a query for
    // the old id finds no class.
    EXPECT_EQ(w.GetHWND(), 0u);
    EXPECT_EQ(platform::QueryWindowClass(id), "");
}

TEST_F(WindowTest, CentringAndResizing) {
    // Forty rows fewer than in SetUp, so the result tells the areas apart: a window 400 high is
    // centred at 320 here, but would be at 340 in the full 1080.
    SetHeadlessWorkArea({0, 0, 1920, 1040});
    TestWindow main("skin.xml", "ORB");
    ASSERT_NE(main.Create(nullptr, "t", 0x80B, 0, 0, 0, 500, 400), 0u);
    main.CenterWindow();
    // The window is 600 by 400 although Create was given a width of 500. Left is (1920 - 600) / 2
    // = 660 and top is (1040 - 400) / 2 = 320.
    EXPECT_EQ(main.GetWindowRect(), (Rect{660, 320, 1260, 720}));
    // Dialogs centre on their owner, but stay inside the work area.
    TestWindow box("messagebox.xml");
    ASSERT_NE(box.Create(&main, "m", 0x80B, 0), 0u);
    box.CenterWindow();
    // The owner's centre is (960, 520) and the box is 250 by 250, so it starts 125 before the
    // centre in both directions, at (835, 395).
    EXPECT_EQ(box.GetWindowRect(), (Rect{835, 395, 1085, 645}));
    main.MoveWindow(1800, -200);
    box.CenterWindow();
    // The owner's centre is now (2100, 0), which would put the box at (1975, -125). It is pushed
    // back to the right edge, 1920 - 250 = 1670, and to the top, 0.
    EXPECT_EQ(box.GetWindowRect(), (Rect{1670, 0, 1920, 250}));
    EXPECT_EQ(main.moves.back(), (Point{1800, -200}));
    main.ResizeClient(600, 536);
    EXPECT_EQ(main.GetWindowRect().height(), 536);
    EXPECT_EQ(main.GetPaintManager().GetClientSize(), (Size{600, 536}));
    // Six pixels on each side of the client area, which runs from (1800, -200) to (2400, 336).
    EXPECT_EQ(main.OuterFrame(), (Rect{1794, -206, 2406, 342}));  // the shadow margin around
    box.Close(0);
    main.Close(0);
}

TEST_F(WindowTest, AutomationActsLikeTheUser) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    CPaintManagerUI& pm = w.GetPaintManager();
    EXPECT_EQ(FindOpenWindow("ORB"), &w);

    EXPECT_TRUE(ClickControl(w, "btn_install"));
    EXPECT_FALSE(ClickControl(w, "btn_run"));          // its page is hidden
    EXPECT_FALSE(ClickControl(w, "btn_send_report"));  // disabled (and hidden)
    EXPECT_FALSE(ClickControl(w, "no_such"));
    EXPECT_FALSE(ClickControl(w, "lbl_agree"));        // labels take no clicks
    // Of the five attempts only the first leaves a note; a refused click returns false and raises
    // nothing.
    EXPECT_EQ(w.notes, (std::vector<std::string>{"click:btn_install:0"}));
    w.notes.clear();
    // A click meets what the mouse meets at the control's centre: a container shown above it
    // takes the press, and the caption's buttons stay buttons.
    pm.FindControl("lay_license")->Show();
    EXPECT_FALSE(ClickControl(w, "btn_install"));
    EXPECT_FALSE(ToggleCheckBox(w, "cbx_agree"));
    EXPECT_TRUE(ClickControl(w, "btn_close"));
    pm.FindControl("lay_license")->Hide();
    EXPECT_EQ(w.notes, (std::vector<std::string>{"click:btn_close:0"}));
    w.notes.clear();

    // Toggling goes through a click, so the click note comes first and the changed selection
    // follows.
    EXPECT_TRUE(ToggleCheckBox(w, "cbx_agree"));
    EXPECT_TRUE(ReadControl(w, "cbx_agree")->selected);
    EXPECT_EQ(w.notes, (std::vector<std::string>{"click:cbx_agree:0", "selectchanged:cbx_agree:0"}));
    EXPECT_FALSE(ToggleCheckBox(w, "btn_install"));  // not a check box
    w.notes.clear();

    // Edits: the user's text raises textchanged; a read-only edit refuses.
    pm.FindControl("lay_failed")->Show();
    pm.FindControl("lay_before")->Hide();
    EXPECT_TRUE(SetEditText(w, "edit_contact", "me@example.org"));
    EXPECT_EQ(ReadControl(w, "edit_contact")->text, "me@example.org");
    EXPECT_FALSE(SetEditText(w, "edit_install_dir", "/opt/x"));  // read-only and hidden now
    // Only the accepted edit raised a notification; the refused one left none.
    EXPECT_EQ(w.notes, (std::vector<std::string>{"textchanged:edit_contact:0"}));
    std::string longer(300, 'a');
    EXPECT_TRUE(SetEditText(w, "edit_contact", longer));
    EXPECT_EQ(ReadControl(w, "edit_contact")->text.size(), 256u);  // maxchar of the skin
    pm.FindControl("btn_send_report")->SetEnabled(true);
    EXPECT_TRUE(ClickControl(w, "btn_send_report"));
    w.notes.clear();

    // Combo: select raises itemselect with new and old index; out of range refused.
    pm.FindControl("lay_failed")->Hide();
    pm.FindControl("lay_before")->Show();
    auto* combo = static_cast<CComboUI*>(pm.FindControl("cmb_language"));
    combo->AddItem("English");
    combo->AddItem("Deutsch");
    combo->AddItem("Français");
    // With both flags false the selection is set silently, which the empty notes confirm. The
    // itemselect expected below therefore comes from SelectComboItem alone.
    combo->SelectItem(0, false, false);
    EXPECT_TRUE(w.notes.empty());
    EXPECT_TRUE(SelectComboItem(w, "cmb_language", 2));
    EXPECT_FALSE(SelectComboItem(w, "cmb_language", 3));
    EXPECT_EQ(w.notes, (std::vector<std::string>{"itemselect:cmb_language:2"}));
    auto snap = ReadControl(w, "cmb_language");
    EXPECT_EQ(snap->text, "Français");
    EXPECT_EQ(snap->items, (std::vector<std::string>{"English", "Deutsch", "Français"}));
    // Removing an entry before the selected one moves the index from 2 to 1 while the text stays.
    // Removing the selected entry itself leaves no selection, so the index is -1 and the text is
    // empty.
    EXPECT_TRUE(combo->RemoveAt(0));
    EXPECT_EQ(combo->GetCurSel(), 1);
    EXPECT_EQ(combo->GetText(), "Français");
    EXPECT_TRUE(combo->RemoveAt(1));
    EXPECT_EQ(combo->GetCurSel(), -1);
    EXPECT_EQ(combo->GetText(), "");
    EXPECT_EQ(combo->GetItemText(5), "");
    w.Close(0);
    DrainPendingEvents();
    EXPECT_EQ(FindOpenWindow("ORB"), nullptr);
}

TEST_F(WindowTest, MouseClickAndCaptionHitTest) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    // Press on the button and release outside: no click.
    w.OnNativeMouseDown({300, 280});
    EXPECT_EQ(w.GetPaintManager().FindControl("btn_install")->GetMouseState(), CControlUI::MouseState::Pushed);
    w.OnNativeMouseUp({10, 10});
    EXPECT_TRUE(w.notes.empty());
    // The release is one pixel away from the press but still on the button, which is enough for a
    // click.
    w.OnNativeMouseDown({300, 280});
    w.OnNativeMouseUp({301, 281});
    EXPECT_EQ(w.notes, (std::vector<std::string>{"click:btn_install:0"}));
    // The skin's caption rectangle is empty: everything is client area by default.
    EXPECT_EQ(w.OnNcHitTest({100, 100}), HitTest::Client);
    // Only the height of 30 matters here: the rectangle has no width, yet x 100 counts as caption
    // at y 10. At y 100 the point lies below the strip, and a button inside the strip stays client
    // area.
    w.GetPaintManager().SetCaptionRect({0, 0, 0, 30});
    EXPECT_EQ(w.OnNcHitTest({100, 10}), HitTest::Caption);
    EXPECT_EQ(w.OnNcHitTest({570, 10}), HitTest::Client);  // the close button
    EXPECT_EQ(w.OnNcHitTest({100, 100}), HitTest::Client);
    w.Close(0);
}

TEST_F(WindowTest, TabOrderSkipsHiddenAndDisabledControls) {
    TestWindow w("messagebox.xml");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    CPaintManagerUI& pm = w.GetPaintManager();
    // Both buttons are shown, so btn_cancel is left out of the order only because it is disabled.
    pm.FindControl("btn_ok")->Show();
    pm.FindControl("btn_cancel")->Show();
    pm.FindControl("btn_cancel")->SetEnabled(false);
    std::vector<std::string> order;
    for (CControlUI* c : pm.TabOrder()) order.push_back(c->GetName());
    EXPECT_EQ(order, (std::vector<std::string>{"btn_close", "btn_ok"}));
    // Tab goes from no focus to the first stop and wraps from the last back to the first;
    // Shift+Tab wraps the other way. Space then clicks whatever holds the focus, and the moves
    // themselves leave no notes.
    w.OnNativeKey(Key::Tab);
    EXPECT_EQ(pm.GetFocus()->GetName(), "btn_close");
    w.OnNativeKey(Key::Tab);
    EXPECT_EQ(pm.GetFocus()->GetName(), "btn_ok");
    w.OnNativeKey(Key::Tab);
    EXPECT_EQ(pm.GetFocus()->GetName(), "btn_close");
    w.OnNativeKey(Key::ShiftTab);
    EXPECT_EQ(pm.GetFocus()->GetName(), "btn_ok");
    w.OnNativeKey(Key::Space);
    EXPECT_EQ(w.notes, (std::vector<std::string>{"click:btn_ok:0"}));
    EXPECT_EQ(pm.FindControl("btn_ok")->GetAccessibleName(), "OK");
    EXPECT_EQ(pm.FindControl("btn_close")->GetAccessibleName(), "");  // the skin has no English tooltip
    pm.FindControl("btn_close")->SetToolTip("Schließen");
    EXPECT_EQ(pm.FindControl("btn_close")->GetAccessibleName(), "Schließen");  // no text: its tooltip
    EXPECT_EQ(pm.FindControl("btn_ok")->GetAccessibleRole(), AccessibleRole::PushButton);
    w.Close(0);
}

TEST_F(WindowTest, MainWindowTabOrderReachesWhatTheUserSees) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    // The order is asked for anew at each call, since resizing and switching pages change which
    // controls can be reached.
    auto order = [&] {
        std::vector<std::string> names;
        for (CControlUI* c : w.GetPaintManager().TabOrder()) names.push_back(c->GetName());
        return names;
    };
    // The settings row lies below the 400 rows shown: out of reach until the window grows.
    // The chevron repeats the settings link's command: one stop for both.
    EXPECT_EQ(order(), (std::vector<std::string>{"btn_install", "cbx_agree", "btn_privacy", "btn_eula", "btn_settings",
                                                 "btn_minimal", "btn_close"}));
    w.ResizeClient(600, 440);
    std::vector<std::string> grown = order();
    EXPECT_NE(std::find(grown.begin(), grown.end(), "btn_select_dir"), grown.end());
    // The failure page's fields.
    w.ResizeClient(600, 400);
    w.GetPaintManager().FindControl("lay_before")->Hide();
    w.GetPaintManager().FindControl("lay_failed")->Show();
    EXPECT_EQ(order(), (std::vector<std::string>{"btn_download_pkg", "edit_contact", "edit_remark", "btn_help", "btn_minimal",
                                                 "btn_close"}));
    w.Close(0);
}

TEST_F(WindowTest, ARightToLeftWindowMirrorsItsLayoutButKeepsItsOrder) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    CPaintManagerUI& pm = w.GetPaintManager();
    // Taken before mirroring, as pointers, so the later comparison shows that the very same
    // controls follow in the same order.
    const std::vector<CControlUI*> order = pm.TabOrder();
    const Rect close = pm.FindControl("btn_close")->GetPos();
    const Rect agree = pm.FindControl("cbx_agree")->GetPos();
    pm.SetRightToLeft(true);
    const int width = pm.GetClientSize().cx;
    // Mirroring swaps the horizontal edges and measures them from the other side; top and bottom
    // stay. In a window 600 wide, a control from 10 to 26 ends up from 574 to 590.
    EXPECT_EQ(pm.FindControl("btn_close")->GetPos(), (Rect{width - close.right, close.top, width - close.left, close.bottom}));
    EXPECT_EQ(pm.FindControl("cbx_agree")->GetPos(), (Rect{width - agree.right, agree.top, width - agree.left, agree.bottom}));
    // Moving a control lays it out again, mirrored.
    pm.FindControl("cbx_agree")->SetFixedPos({10, agree.top, 26, agree.bottom});
    // SetFixedPos takes the unmirrored position: left 10 becomes right edge 590. The lookup at x
    // 588 then has to find the box at its mirrored place.
    EXPECT_EQ(pm.FindControl("cbx_agree")->GetPos().right, width - 10);
    EXPECT_EQ(pm.FindControl({width - 12, agree.top + 4}), pm.FindControl("cbx_agree"));
    EXPECT_EQ(pm.TabOrder(), order);
    pm.SetRightToLeft(false);
    // Switching back gives exactly the first rectangle, so mirroring must not wear away the
    // position it started from.
    EXPECT_EQ(pm.FindControl("btn_close")->GetPos(), close);
    w.Close(0);
}

TEST_F(WindowTest, NoFolderChooserWithoutADisplay) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    // Without a display the call returns an empty path, with or without an owner.
    EXPECT_EQ(BrowseForFolder(&w, {.prompt = "Please select the save path."}), "");
    EXPECT_EQ(BrowseForFolder(nullptr, {.prompt = "Please select the save path."}), "");
    w.Close(0);
}

class RecordingHandler : public CWebBrowserEventHandler {
public:
    // The suffix keeps the top-level flag in the recorded text, so one comparison covers address,
    // flag and order.
    void NavigateError(CWebBrowserUI*, const std::string& url, bool top) override { errors.push_back(url + (top ? ":top" : ":sub")); }
    std::vector<std::string> errors;
};

TEST_F(WindowTest, HeadlessBrowserReportsEveryNavigationAsAnErrorLater) {
    TestWindow w("skin.xml", "ORB");
    // The toolkit's own browser control, without the installer's page bridge.
    w.factory = [](std::string_view tag) -> CControlUI* { return tag == "WebBrowserEx" ? new CWebBrowserUI : nullptr; };
    ASSERT_NE(w.Create(nullptr, "t", 0, 0), 0u);
    auto* web = static_cast<CWebBrowserUI*>(w.GetPaintManager().FindControl("web_banner"));
    RecordingHandler handler;
    web->SetWebBrowserEventHandler(&handler);
    web->Navigate2("about:blank");
    web->SetHomePage("https://vendor.example/banner#x");
    web->NavigateHomePage();
    // Nothing is reported from inside the navigation calls; both errors arrive through the loop,
    // in the order of the calls.
    EXPECT_TRUE(handler.errors.empty());
    EXPECT_FALSE(web->InvokeFunction("f", {"1"}));
    ASSERT_TRUE(RunUntil([&] { return handler.errors.size() == 2; }, 2000));
    EXPECT_EQ(handler.errors, (std::vector<std::string>{"about:blank:top", "https://vendor.example/banner#x:top"}));
    EXPECT_EQ(web->GetUrl(), "https://vendor.example/banner#x");
    std::string reply = "unset";
    // Without a hook the reply is still called, at once and with empty text; the starting value
    // "unset" would reveal a reply that never came. With a hook, the hook supplies the answer.
    web->OnExternalCall("{}", [&](const std::string& r) { reply = r; });
    EXPECT_EQ(reply, "");
    web->SetExternalCallHook([](const std::string& m, CWebBrowserUI::ExternalReply r) { r("echo " + m); });
    web->OnExternalCall("hi", [&](const std::string& r) { reply = r; });
    EXPECT_EQ(reply, "echo hi");
    // A navigation whose window closes before the answer comes: no event for a closed window.
    web->Navigate2("about:blank");
    w.Close(0);
    // Draining lets the third navigation's answer come up while the handler still exists; the
    // count must stay at two.
    DrainPendingEvents();
    EXPECT_EQ(handler.errors.size(), 2u);
}

}  // namespace
}  // namespace orb::ui
