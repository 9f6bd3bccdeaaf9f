// The installer side of the tray icon against a helper that misbehaves on purpose: what a
// helper sends is checked before it reaches the window.
#include "platform/tray_icon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/platform/tray_event_log.h"

using namespace orb::platform;
using orb::test::TrayEventLog;
using namespace std::chrono_literals;

namespace {


TrayIdentity FakeHelper() {
    TrayIdentity id;
    id.id = "kvorb-test";
    id.helper_program = FAKE_TRAY_HELPER;
    return id;
}

const std::string kPng("\x89PNG\r\n\x1a\n", 8);  // the fake helper does not decode it
const std::vector<TrayMenuItem> kMenu = {{0x208, "Exit"}};

}  // namespace

TEST(TrayIconChecks, OnlyMenuIdsOfTheMenuReachTheHandler) {
    TrayIcon icon(FakeHelper());
    TrayEventLog log;
    ASSERT_TRUE(icon.Add(kPng, "tip", kMenu, log.Handler())) << icon.refusal();
    EXPECT_TRUE(icon.present());
    icon.SetTooltip("events");
    auto first = log.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, TrayEventKind::MenuItem);
    EXPECT_EQ(first->item_id, 0x208u);  // 999 was dropped
    auto second = log.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, TrayEventKind::Activate);
    EXPECT_EQ(second->x, 3);
    EXPECT_EQ(second->y, 4);
    EXPECT_TRUE(icon.present());
}

TEST(TrayIconChecks, AMalformedRecordEndsTheLink) {
    for (const char* what : {"bad-kind", "bad-added", "oversized", "trailing"}) {
        SCOPED_TRACE(what);
        TrayIcon icon(FakeHelper());
        TrayEventLog log;
        ASSERT_TRUE(icon.Add(kPng, "tip", kMenu, log.Handler())) << icon.refusal();
        icon.SetTooltip(what);
        for (int i = 0; i < 1000 && icon.present(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(icon.present());
        // Nothing after the bad record is believed.
        EXPECT_FALSE(log.Next(200ms));
        // The next Add starts a new helper.
        EXPECT_TRUE(icon.Add(kPng, "tip", kMenu, log.Handler())) << icon.refusal();
    }
}

TEST(TrayIconChecks, NoHelperMeansNoTray) {
    TrayIdentity id = FakeHelper();
    id.helper_program = "/nonexistent/kvorb";
    TrayIcon icon(id);
    TrayEventLog log;
    EXPECT_FALSE(icon.Add(kPng, "tip", kMenu, log.Handler()));
    EXPECT_FALSE(icon.present());
    EXPECT_NE(icon.refusal().find("cannot start the tray helper"), std::string::npos) << icon.refusal();
    EXPECT_FALSE(icon.ShowBalloon("t", "x", 1000));
    icon.SetTaskbarProgress(true, 50);  // no helper, no harm
}
