/*
 * Tests the auxiliary windows in three layers: the pure geometry, the window specs, and the
 * opening, hiding and toast logic run against a fake window shell and a recording emitter. The
 * shell tests share a fixture that gtest builds anew for each test, so windows, forced failures
 * and events do not carry over. The chat's compact flag is process-wide and does carry over, which
 * is why the chat test sets it before each step that depends on it.
 */
#include "desktop/frontend/aux_windows.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_window_shell.hpp"
#include "testing/log_capture.hpp"

namespace hv::desktop {
namespace {

using platform::FakeWindowShell;
using platform::LogicalPosition;
using platform::MonitorInfo;

// Expected positions are written as the work-area corner minus window size plus margin: the chat's
// 372 is 360 + 12 and its 492 is 480 + 12. An open notice takes another 136 off the height for the
// chat and the toast, but not for the notice itself.
TEST(AuxWindowsGeometry, PlacedTwelveLogicalPixelsFromTheWorkAreaCorner) {
  struct Case {
    const char* name;
    MonitorInfo monitor;
    AuxWindow which;
    bool notice_open;
    LogicalPosition expected;
  };
  // 1920x1040 work area at scale 1; a second 2880x1560 monitor right of it at 1.5.
  const MonitorInfo scale1{0, 0, 1920, 1040, 1.0};
  // Left and width are physical pixels, so the scaled right edge must come from their sum and not
  // from the width alone.
  const MonitorInfo scale15{2880, 0, 2880, 1560, 1.5};
  const Case cases[] = {
      {"chat", scale1, AuxWindow::Chat, false, {1920 - 372, 1040 - 492}},
      {"notice", scale1, AuxWindow::Notice, false, {1920 - 402, 1040 - 136}},
      {"request", scale1, AuxWindow::Request, false, {1920 - 392, 1040 - 130}},
      {"chat above notice", scale1, AuxWindow::Chat, true, {1920 - 372, 1040 - 136 - 492}},
      {"request above notice", scale1, AuxWindow::Request, true, {1920 - 392, 1040 - 136 - 130}},
      {"notice never moves", scale1, AuxWindow::Notice, true, {1920 - 402, 1040 - 136}},
      // (2880 + 2880) / 1.5 = 3840, 1560 / 1.5 = 1040.
      {"request at 150%", scale15, AuxWindow::Request, false, {3840 - 392, 1040 - 130}},
      {"chat at 150% above notice", scale15, AuxWindow::Chat, true, {3840 - 372, 1040 - 628}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aux_window_position(c.which, corner_of(c.monitor), c.notice_open), c.expected);
  }
}

// Ties the upward shift to the notice's real height. The toast's top is 1040 - 266 = 774 and its
// bottom 774 + 118 = 892; the notice starts at 1040 - 136 = 904, which leaves 12. A taller notice
// with an unchanged shift would fail here.
TEST(AuxWindowsGeometry, ToastOverNoticeLeavesTwelvePixelsBetween) {
  const WorkAreaCorner corner{1920, 1040};
  auto notice = aux_window_position(AuxWindow::Notice, corner, false);
  auto toast = aux_window_position(AuxWindow::Request, corner, true);
  EXPECT_EQ(toast.y, 1040 - (136 + 118 + 12));
  EXPECT_EQ(notice.y - (toast.y + 118), 12);
}

TEST(AuxWindowsSpec, WindowOptionsFollowTheirRole) {
  // Passing no corner must leave the position unset instead of falling back to some default
  // coordinate.
  auto chat = aux_window_spec(AuxWindow::Chat, "Velmarot", std::nullopt, false);
  EXPECT_EQ(chat.label, "chat");
  EXPECT_EQ(chat.url, "index.html#chat");
  EXPECT_EQ(chat.title, "Velmarot — Sohbet");
  EXPECT_EQ(chat.width, 360);
  EXPECT_EQ(chat.height, 480);
  EXPECT_FALSE(chat.position.has_value());
  EXPECT_TRUE(chat.minimizable);
  EXPECT_TRUE(chat.skip_taskbar);

  auto notice = aux_window_spec(AuxWindow::Notice, "V", WorkAreaCorner{100, 100}, false);
  EXPECT_EQ(notice.title, "V — Bağlantı sağlandı");
  EXPECT_FALSE(notice.minimizable);
  EXPECT_FALSE(notice.skip_taskbar) << "the notice has its own task-bar entry";

  auto request = aux_window_spec(AuxWindow::Request, "V", WorkAreaCorner{100, 100}, false);
  EXPECT_EQ(request.title, "V — Bağlantı isteği");
  EXPECT_FALSE(request.minimizable);
  EXPECT_TRUE(request.skip_taskbar);

  // These options are the same for all three windows, whatever their layout entry says.
  for (const auto& s : {chat, notice, request}) {
    SCOPED_TRACE(s.label);
    EXPECT_FALSE(s.decorations);
    EXPECT_FALSE(s.shadow);
    EXPECT_TRUE(s.transparent);
    EXPECT_TRUE(s.always_on_top);
    EXPECT_FALSE(s.resizable);
    EXPECT_FALSE(s.focused) << "no auxiliary window takes the focus";
  }
}

class AuxWindowsShell : public ::testing::Test {
 protected:
  void add_main(MonitorInfo monitor) {
    // The flags are visible, minimised and focused, in that order, so this main window counts as
    // being in front.
    shell_.add_window("main", FakeWindowShell::window_state(true, false, true, monitor));
  }
  FakeWindowShell shell_;
  RecordingEventEmitter events_;
};

// The steps build on one another: no monitor at all, then a primary one, then a main window whose
// monitor takes precedence, then a failing query on that window.
TEST_F(AuxWindowsShell, CornerComesFromMainMonitorElsePrimaryElseNone) {
  EXPECT_EQ(work_area_corner(shell_), std::nullopt);
  shell_.set_primary_monitor(MonitorInfo{0, 0, 1920, 1040, 1.0});
  EXPECT_EQ(work_area_corner(shell_), (WorkAreaCorner{1920, 1040}));
  add_main(MonitorInfo{1920, 0, 2880, 1560, 1.5});
  // (1920 + 2880) / 1.5 = 3200 and 1560 / 1.5 = 1040.
  EXPECT_EQ(work_area_corner(shell_), (WorkAreaCorner{3200, 1040}));
  shell_.fail("current_monitor", "main", "gone");
  // The main window still exists, but its monitor query fails, so the primary monitor's corner is
  // used again.
  EXPECT_EQ(work_area_corner(shell_), (WorkAreaCorner{1920, 1040}));
}

TEST_F(AuxWindowsShell, ShowChatCreatesOnceThenReshowsKeepingCompact) {
  shell_.set_primary_monitor(MonitorInfo{0, 0, 1920, 1040, 1.0});
  // Set beforehand so that the reset by a newly created window can be seen.
  chat_compact_flag() = true;
  ASSERT_TRUE(show_chat_window(shell_, events_, "Velmarot").has_value());
  EXPECT_FALSE(chat_compact_flag().load()) << "a new chat window starts full size";
  auto chat = shell_.window("chat");
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->spec.position, (LogicalPosition{1920 - 372, 1040 - 492}));

  // Set again, this time to show that re-showing an existing window leaves it alone.
  chat_compact_flag() = true;
  shell_.clear_calls();
  ASSERT_TRUE(show_chat_window(shell_, events_, "Velmarot").has_value());
  // Comparing the whole list fixes the order and also shows that no second window was created.
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"unminimize chat", "show chat"}));
  EXPECT_TRUE(chat_compact_flag().load());
  auto evs = events_.events();
  // One event comes from the creation and one from the re-show.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].name, "chat-window");
  EXPECT_EQ(evs[1].payload, R"({"open":true})");
}

TEST_F(AuxWindowsShell, ShowChatFailuresReturnTheShellErrorAndEmitNothing) {
  shell_.fail("create", "chat", "no display");
  auto r = show_chat_window(shell_, events_, "V");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "no display");

  // With a chat window present, the next call takes the re-show path, where restoring is the first
  // step that can fail.
  shell_.add_window("chat");
  shell_.fail("unminimize", "chat", "busy");
  r = show_chat_window(shell_, events_, "V");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "busy");
  // Covers both failures above: neither the failed creation nor the failed restore may announce an
  // open chat.
  EXPECT_TRUE(events_.events().empty());
}

// The notice thread has nobody to answer: a window that cannot be opened is logged.
TEST_F(AuxWindowsShell, NoticeThreadLogsAWindowThatCannotBeOpened) {
  testing_support::LogCapture log;
  ASSERT_TRUE(log.ok());
  shell_.set_primary_monitor(MonitorInfo{0, 0, 1920, 1040, 1.0});
  open_notice_thread(shell_, "Velmarot");
  EXPECT_TRUE(shell_.window("notice").has_value());
  EXPECT_FALSE(log.find("hv_desktop", "gözetimsiz bağlantı göstergesi açılamadı"));

  // The notice exists by now, so the second call goes through restoring it and meets this failure
  // instead of creating a window.
  shell_.fail("unminimize", "notice", "no display");
  open_notice_thread(shell_, "Velmarot");
  auto warned = log.find("hv_desktop", "gözetimsiz bağlantı göstergesi açılamadı");
  ASSERT_TRUE(warned);
  ASSERT_NE(warned->find("error"), nullptr);
  EXPECT_EQ(warned->find("error")->text(), "no display");
}

TEST_F(AuxWindowsShell, HideChatEmitsClosedEvenWithoutWindowAndIgnoresRefusal) {
  // The emitter records an event before refusing it, so the test can see both that it was sent and
  // that its refusal did not turn hiding into a failure.
  events_.refuse_with("no listener");
  EXPECT_TRUE(hide_chat_window(shell_, events_).has_value());
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].payload, R"({"open":false})");

  shell_.add_window("chat");
  shell_.fail("hide", "chat", "refused");
  auto r = hide_chat_window(shell_, events_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refused");
  // Still the one event from the first call: a failed hide must not report the chat as closed.
  EXPECT_EQ(events_.events().size(), 1u);
}

TEST_F(AuxWindowsShell, MainWindowInFrontNeedsVisibleUnminimisedAndFocused) {
  struct Case {
    const char* name;
    bool visible, minimized, focused;
    // Names the shell query to fail, or is null when all queries succeed.
    const char* failing_query;
    bool expected;
  };
  const Case cases[] = {
      {"in front", true, false, true, nullptr, true},
      {"hidden", false, false, true, nullptr, false},
      {"minimised", true, true, true, nullptr, false},
      {"unfocused", true, false, false, nullptr, false},
      {"query fails", true, false, true, "is_focused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowShell shell;
    EXPECT_FALSE(main_window_in_front(shell)) << "no main window";
    shell.add_window("main", FakeWindowShell::window_state(c.visible, c.minimized, c.focused));
    // The failing case has all three states set as if in front, so only the failed query can make
    // the answer false.
    if (c.failing_query) shell.fail(c.failing_query, "main", "x");
    EXPECT_EQ(main_window_in_front(shell), c.expected);
  }
}

TEST_F(AuxWindowsShell, RequestToastOpensOnlyWhenNeededAndCloses) {
  shell_.set_primary_monitor(MonitorInfo{0, 0, 1920, 1040, 1.0});
  add_main(MonitorInfo{0, 0, 1920, 1040, 1.0});
  request_toast(shell_, "V", true);
  EXPECT_FALSE(shell_.window("request")) << "main window in front: no toast";

  // The main window is now minimised and unfocused, so a toast is needed. The notice added next
  // pushes it up by 136.
  shell_.add_window(
      "main", FakeWindowShell::window_state(true, true, false, MonitorInfo{0, 0, 1920, 1040, 1.0}));
  shell_.add_window("notice");
  request_toast(shell_, "V", true);
  auto toast = shell_.window("request");
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->spec.position, (LogicalPosition{1920 - 392, 1040 - 136 - 130}));

  shell_.clear_calls();
  request_toast(shell_, "V", true);
  // The toast already exists, so a repeated request must not create another.
  for (const auto& call : shell_.calls()) EXPECT_NE(call, "create request");

  // The shell belongs to the fixture, so the shared pointer gets a deleter that does nothing; the
  // default one would delete a member object.
  start_request_toast_thread(std::shared_ptr<platform::WindowShell>(&shell_, [](auto*) {}), "V",
                             false);
  // The toast is closed on a detached thread, so the test has to wait for the call before looking
  // at the window.
  EXPECT_TRUE(shell_.wait_for_call("destroy request"));
  EXPECT_FALSE(shell_.window("request"));
}

TEST_F(AuxWindowsShell, NoticeOpenedLaterMovesTheOpenChatAndToastAboveIt) {
  add_main(MonitorInfo{0, 0, 1920, 1040, 1.0});
  // Both windows are there before the notice, so the raised positions checked below can only come
  // from moving them afterwards.
  shell_.add_window("chat");
  shell_.add_window("request");
  ASSERT_TRUE(open_notice_window(shell_, "V").has_value());
  EXPECT_EQ(shell_.window("notice")->spec.position, (LogicalPosition{1920 - 402, 1040 - 136}));
  EXPECT_EQ(shell_.window("chat")->spec.position, (LogicalPosition{1920 - 372, 1040 - 136 - 492}));
  EXPECT_EQ(shell_.window("request")->spec.position,
            (LogicalPosition{1920 - 392, 1040 - 136 - 130}));

  // A window that cannot be moved is logged; the notice stays open.
  FakeWindowShell other;
  other.add_window(
      "main", FakeWindowShell::window_state(true, false, true, MonitorInfo{0, 0, 1920, 1040, 1.0}));
  other.add_window("chat");
  // The notice itself can be created in this shell; only moving the chat fails, which separates
  // the two outcomes.
  other.fail("set_position", "chat", "refused");
  testing_support::LogCapture log;
  ASSERT_TRUE(open_notice_window(other, "V").has_value());
  EXPECT_TRUE(other.window("notice"));
  EXPECT_TRUE(log.find("hv_desktop", "pencere göstergenin üstüne taşınamadı"));
}

TEST_F(AuxWindowsShell, NoticeIsCreatedOnceThenReshown) {
  ASSERT_TRUE(open_notice_window(shell_, "V").has_value());
  // Neither a main window nor a primary monitor is set, and the notice must open all the same,
  // just without a position.
  EXPECT_FALSE(shell_.window("notice")->spec.position.has_value()) << "no monitor known";
  shell_.clear_calls();
  ASSERT_TRUE(open_notice_window(shell_, "V").has_value());
  // Re-showing only restores and shows: there is no creation and no move in the list.
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"unminimize notice", "show notice"}));
}

}  // namespace
}  // namespace hv::desktop
