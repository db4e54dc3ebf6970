// The end of a hosted session: what the teardown clears and what it leaves.
#include "desktop/session/teardown.hpp"

#include <gtest/gtest.h>

#include "desktop/session/operator_worker.hpp"
#include "desktop/state/session_notice.hpp"
#include "desktop/state/shared_state.hpp"
#include "testing/eventually.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using testing::bring_host_to;
using testing::eventually;
using testing::HostStage;
using testing::test_clock;
using testing::TestApp;

TEST(SessionTeardown, HostSessionEndsIdleWithANewToken) {
  TestApp t;
  AppState& s = t.s();
  bring_host_to(s, HostStage::Session);
  // Each flag is first moved away from its resting value, or the checks after the teardown would
  // pass without it. For unattended_verified the resting value is true, so it is set to false.
  for (const SharedFlag* flag : s.session.live_permission_flags()) (*flag)->store(true);
  s.session.unattended_verified->store(false);
  // The local copy shares the flag with the slot, so the test can still read it once the teardown
  // has emptied the slot.
  SharedFlag stop = make_shared_flag(false);
  **s.session.session_stop.lock() = stop;
  (*s.session.capture_settings->lock())->quality = 40;
  s.session.remember_relay_ticket("sid-1", "ticket-1");
  **s.session.stream_stats.lock() = screen_capture::LinkStats{.fps = 30};
  {
    // The block releases the lock before the teardown, which has to change this same runtime. It
    // fills both what must go (pending, notice) and what must stay (user name, attempt times).
    auto unattended = s.unattended.lock();
    (*unattended)->store.config.username = "destek";
    (*unattended)->pending = PendingUnattended{"sid-1", "Ofis", test_clock().monotonic(), {}};
    (*unattended)->notice = UnattendedNotice{"sid-1", "Ofis", 5};
    (*unattended)->failed_attempts.push_back(test_clock().monotonic());
  }
  t.shell->add_window("notice");
  // Taken before the teardown, as the old fingerprint is no longer in the status afterwards.
  const std::string token_before =
      (*lock_client_state(s))->client_status_snapshot().session_token_fingerprint;

  reset_host_session(t.handle());
  {
    // The session in the client state is ended by this separate call after the teardown. The
    // waiting status and the new token below are the result of both steps.
    auto host = lock_client_state(s);
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE((*host)->disconnect_session().has_value());
  }

  for (const SharedFlag* flag : s.session.live_permission_flags()) EXPECT_FALSE((*flag)->load());
  EXPECT_TRUE(s.session.unattended_verified->load());
  EXPECT_TRUE(stop->load()) << "the running worker is told to stop";
  EXPECT_EQ(**s.session.session_stop.lock(), nullptr);
  EXPECT_EQ(**s.session.capture_settings->lock(), screen_capture::default_capture_settings());
  {
    auto unattended = s.unattended.lock();
    EXPECT_FALSE((*unattended)->pending || (*unattended)->notice);
    EXPECT_EQ((*unattended)->store.config.username, "destek") << "settings stay";
    EXPECT_EQ((*unattended)->failed_attempts.size(), 1u) << "attempt times stay";
  }
  EXPECT_EQ(s.session.relay_ticket_for("sid-1"), "ticket-1") << "the session end reports with it";
  EXPECT_TRUE(**s.session.stream_stats.lock()) << "the last figures stay on show";
  EXPECT_EQ(activity_mode(s), ActivityMode::Idle);

  auto status = (*lock_client_state(s))->client_status_snapshot();
  EXPECT_EQ(status.status, "waiting");
  EXPECT_FALSE(status.secure_session_id.has_value());
  EXPECT_NE(status.session_token_fingerprint, token_before);
  emit_client_status(t.handle(), status);
  // The event just emitted is the only one, so nothing earlier in the test had recorded a status
  // event.
  ASSERT_EQ(t.events->events().size(), 1u);
  EXPECT_EQ(t.events->events()[0].payload, authentication::write_client_status(status));
  // The notice goes once the session has (its status tells the notice's thread).
  EXPECT_TRUE(eventually([&] { return !t.shell->has_window("notice"); }));

  // A second teardown changes nothing visible.
  t.shell->clear_calls();
  reset_host_session(t.handle());
  // The notice is handled on its own thread. Without this wait a late shell call could arrive
  // after the check for an empty call list.
  ASSERT_TRUE(eventually([&] { return session_notice_settled(s); }));
  EXPECT_TRUE(t.shell->calls().empty());
  EXPECT_FALSE(s.session.mouse_enabled->load());
  // The whole status is compared, token fingerprint included, so a repeated teardown must not
  // issue another token.
  EXPECT_EQ((*lock_client_state(s))->client_status_snapshot(), status);
}

TEST(SessionTeardown, PoisonedMembersAreSkipped) {
  TestApp t;
  AppState& s = t.s();
  SharedFlag stop = make_shared_flag(false);
  **s.session.session_stop.lock() = stop;
  // Three separate slots are poisoned, while the flags set below lie outside them. The teardown
  // must pass over each bad slot and still reach the flags and the notice window.
  s.session.session_stop.poison();
  s.session.session_log.poison();
  s.unattended.poison();
  s.session.unattended_verified->store(false);
  s.session.chat_enabled->store(true);
  t.shell->add_window("notice");
  reset_host_session(t.handle());
  EXPECT_FALSE(stop->load()) << "a poisoned slot is left untouched";
  EXPECT_FALSE(s.session.chat_enabled->load());
  EXPECT_TRUE(s.session.unattended_verified->load());
  EXPECT_TRUE(eventually([&] { return !t.shell->has_window("notice"); }));
}

// What the program asked of a host as operator does not outlive that session.
TEST(SessionTeardown, OperatorSessionEndResetsTheStreamSettings) {
  TestApp t;
  AppState& s = t.s();
  {
    // The lock lasts only for this block, because ending the viewer session writes to the same
    // settings.
    auto settings = s.session.capture_settings->lock();
    (*settings)->monitor = "1";
    (*settings)->fps = screen_capture::CaptureFps::F60;
    (*settings)->resolution = screen_capture::CaptureResolution::P720;
  }
  SharedFlag stop = make_shared_flag(false);
  **s.session.session_stop.lock() = stop;
  (void)disconnect_viewer_session(t.handle());
  // The operator's end of a session uses the same stop slot as the host's, so its worker is told
  // to stop in the same way.
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(**s.session.capture_settings->lock(), screen_capture::default_capture_settings());
}

}  // namespace
}  // namespace hv::desktop
