// Closing the main window, and the corner notice that keeps a hosted session in view.
#include "desktop/commands/lifecycle.hpp"

#include <gtest/gtest.h>

#include "desktop/program/single_instance.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/state/session_notice.hpp"
#include "testing/eventually.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using testing::bring_host_to;
using testing::eventually;
using testing::HostStage;
using testing::TestApp;

TEST(MainWindowClose, TheUnifiedProgramStaysInTheTrayOrMinimisedWithout) {
  struct Case {
    core::AppKind kind;
    bool quitting;
    bool tray;
    MainWindowClose expected;
  } cases[] = {
      {core::AppKind::Velmarot, false, true, MainWindowClose::Hide},
      {core::AppKind::Velmarot, false, false, MainWindowClose::Minimize},
      {core::AppKind::Velmarot, true, true, MainWindowClose::Close},
      {core::AppKind::Velmarot, true, false, MainWindowClose::Close},
      {core::AppKind::Client, false, false, MainWindowClose::Close},
      {core::AppKind::Viewer, false, true, MainWindowClose::Close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(c.kind) << " quitting "
                                      << c.quitting << " tray " << c.tray);
    EXPECT_EQ(main_window_close(c.kind, c.quitting, c.tray), c.expected);
  }
}

TEST(SessionNotice, StandsForUnattendedSessionsAndForAcceptedOnesOutOfView) {
  struct Case {
    SessionNoticeFacts facts;
    bool wanted;
  } cases[] = {
      // session hosted, credentials awaited, unattended, main window shown
      {{false, false, false, false}, false}, {{false, false, true, false}, false},
      {{true, false, false, true}, false},   {{true, false, false, false}, true},
      {{true, false, true, true}, true},     {{true, false, true, false}, true},
      {{true, true, false, false}, false},   {{true, true, false, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "hosted " << c.facts.session_hosted << " awaited "
                 << c.facts.credentials_awaited << " unattended " << c.facts.unattended << " shown "
                 << c.facts.main_window_shown);
    EXPECT_EQ(session_notice_wanted(c.facts), c.wanted);
  }
}

// The close of the main window on a desktop with or without a tray, with or without a
// session hosted here: the window stays where the user finds it again, and a session
// that runs on goes on in view.
TEST(MainWindowClose, AHostedSessionStaysInViewWhereverTheWindowGoes) {
  struct Case {
    bool hosted;
    bool tray;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hosted " << c.hosted << " tray " << c.tray);
    TestApp t;
    t.shell->add_window("main", platform::FakeWindowShell::window_state(true, false, true));
    if (c.tray) {
      platform::TraySpec tray;
      tray.id = kTrayId;
      ASSERT_TRUE(t.shell->create_tray(std::move(tray)));
    }
    if (c.hosted) bring_host_to(t.s(), HostStage::Session);

    EXPECT_FALSE(handle_window_close(t.handle(), "main")) << "the program keeps running";
    const auto main = t.shell->window("main");
    ASSERT_TRUE(main);
    // Without a tray a hidden window would be lost: it is minimised, still on the desktop.
    EXPECT_EQ(main->visible, !c.tray);
    EXPECT_EQ(main->minimized, !c.tray);
    handle_window_shown(t.handle(), "main");
    ASSERT_TRUE(eventually([&] { return session_notice_settled(t.s()); }));
    EXPECT_EQ(t.shell->has_window("notice"), c.hosted);
    if (!c.hosted) continue;
    auto notice = get_unattended_notice(t.s());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->label, "Ofis");
    EXPECT_EQ(notice->session_id, "sid-1");
    EXPECT_FALSE(notice->unattended);

    // The main window back in view takes the notice of an accepted session away.
    show_main_window(*t.shell);
    handle_window_shown(t.handle(), "main");
    ASSERT_TRUE(eventually([&] { return session_notice_settled(t.s()); }));
    EXPECT_FALSE(t.shell->has_window("notice"));

    // Out of view again, then the session ends: the notice goes with it.
    ASSERT_TRUE(t.shell->minimize("main"));
    handle_window_shown(t.handle(), "main");
    ASSERT_TRUE(eventually([&] { return t.shell->has_window("notice"); }));
    end_hosted_session(t.handle());
    ASSERT_TRUE(eventually([&] { return session_notice_settled(t.s()); }));
    EXPECT_FALSE(t.shell->has_window("notice"));
  }
}

// An unattended session keeps its notice whatever the main window does; while its
// credentials are still awaited nothing is shared and no notice stands.
TEST(SessionNotice, UnattendedSessionKeepsItsNoticeInFrontOfTheMainWindow) {
  TestApp t;
  t.shell->add_window("main", platform::FakeWindowShell::window_state(true, false, true));
  bring_host_to(t.s(), HostStage::Session);
  t.s().session.unattended_verified->store(false);
  t.shell->minimize("main");
  update_session_notice(t.handle());
  ASSERT_TRUE(eventually([&] { return session_notice_settled(t.s()); }));
  EXPECT_FALSE(t.shell->has_window("notice"));

  t.s().session.unattended_verified->store(true);
  (*t.s().unattended.lock())->notice = UnattendedNotice{"sid-1", "Ofis", 5};
  show_main_window(*t.shell);
  update_session_notice(t.handle());
  ASSERT_TRUE(eventually([&] { return session_notice_settled(t.s()); }));
  EXPECT_TRUE(t.shell->has_window("notice"));
  auto notice = get_unattended_notice(t.s());
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->unattended);
}

}  // namespace
}  // namespace hv::desktop
