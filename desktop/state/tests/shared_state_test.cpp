/*
 * Checks the shared application state: the locked access to its host and operator sides, the
 * activity mode derived from them, and the status events sent to the windows. Which sides exist
 * depends on the AppKind, and asking for a missing or poisoned one gives an error text or a
 * neutral answer. A client status also opens or closes the request toast on a separate thread, so
 * those tests wait for the toast threads before they look at the windows. The accessors return
 * values that hold the lock, which is why many checks keep them in short scopes or in a single
 * expression.
 */
#include "desktop/state/shared_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "authentication/records.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/frontend/aux_windows.hpp"
#include "testing/auth_support.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using testing::bring_host_to;
using testing::HostStage;
using testing::TestApp;

TEST(AppStateStart, MembersStartEmptyOrOff) {
  TestApp t;
  AppState& s = t.s();
  EXPECT_EQ(**s.directory_status.lock(), "idle");
  EXPECT_FALSE(**s.cpu_sample.lock());
  {
    // The guard ends with this block, so the lock is free again when the activity mode is asked
    // for.
    auto unattended = s.unattended.lock();
    EXPECT_FALSE((*unattended)->pending || (*unattended)->notice);
    EXPECT_TRUE((*unattended)->failed_attempts.empty());
  }
  EXPECT_EQ(activity_mode(s), ActivityMode::Idle);
}

// Client has only the host side, Viewer only the operator side and Velmarot both. The queries on a
// missing side answer with nothing or false instead of failing.
TEST(AppStateStart, EachKindHasItsOwnSides) {
  const struct {
    core::AppKind kind;
    bool host;
    bool viewer;
  } cases[] = {{core::AppKind::Client, true, false},
               {core::AppKind::Viewer, false, true},
               {core::AppKind::Velmarot, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TestApp t(c.kind);
    auto host = lock_client_state(t.s());
    EXPECT_EQ(host.has_value(), c.host);
    if (!c.host) {
      EXPECT_EQ(host.error(), "not client");
      EXPECT_EQ(connection_code(t.s()), std::nullopt);
    }
    host = std::unexpected(std::string());  // releases the host lock
    auto viewer = lock_viewer_state(t.s());
    EXPECT_EQ(viewer.has_value(), c.viewer);
    if (!c.viewer) {
      EXPECT_EQ(viewer.error(), "not viewer");
      EXPECT_FALSE(viewer_session_active(t.s()));
    }
  }
}

// Each of the three locks has its own text, which must match exactly. The queries built on the
// locks report no error and fall back to none, Idle or false.
TEST(SharedStateLocks, PoisonedLocksGiveTheirFixedTexts) {
  TestApp t;
  AppState& s = t.s();
  // A holder that leaves by an exception poisons the lock, as a failed thread would.
  try {
    // The guard is destroyed while the exception unwinds this block, and that is what marks the
    // lock as poisoned.
    auto host = lock_client_state(s);
    ASSERT_TRUE(host.has_value());
    throw std::runtime_error("failed while holding the host part");
  } catch (const std::runtime_error&) {
  }
  auto host = lock_client_state(s);
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error(), "İstemci durumu kilitlenemedi");
  // The failed accessor released the lock again: the neutral answers come back at once.
  EXPECT_EQ(connection_code(s), std::nullopt);
  EXPECT_EQ(activity_mode(s), ActivityMode::Idle);

  // The other two locks are poisoned directly; the way it happens makes no difference to the
  // accessor.
  s.viewer_part->poison();
  auto viewer = lock_viewer_state(s);
  ASSERT_FALSE(viewer.has_value());
  EXPECT_EQ(viewer.error(), "Viewer durumu kilitlenemedi");
  EXPECT_FALSE(viewer_session_active(s));

  s.directory_status.poison();
  auto dir = lock_directory_status(s);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "Dizin durumu kilitlenemedi");
}

// The code is the identity's display id without the spaces that are added for the clipboard.
TEST(SharedStateQueries, ConnectionCodeIsTheBareDisplayId) {
  TestApp t;
  auto code = connection_code(t.s());
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(authentication::is_display_id(*code)) << *code;
  // The lock taken here lasts until the end of the statement, so the code was fetched before and
  // not inside it.
  EXPECT_EQ(*code, (*lock_client_state(t.s()))->identity().display_id());
}

// A request counts as Active from its arrival and stays so after acceptance; the mode becomes
// Session only when the session itself has begun.
TEST(SharedStateActivity, HostSideFollowsTheRequestAndTheSession) {
  const struct {
    HostStage stage;
    ActivityMode mode;
  } cases[] = {{HostStage::Idle, ActivityMode::Idle},
               {HostStage::Pending, ActivityMode::Active},
               {HostStage::Accepted, ActivityMode::Active},
               {HostStage::Session, ActivityMode::Session}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    TestApp t;
    bring_host_to(t.s(), c.stage);
    EXPECT_EQ(activity_mode(t.s()), c.mode);
  }
}

// Puts the operator side into a state: a request in flight to one device, an open
// session, or neither.
enum class ViewerStage { Idle, Requesting, Session };
// Returns void because the fatal gtest assertions can only be used in such functions. The lock is
// released on return, so callers can query the state at once.
void bring_viewer_to(AppState& state, ViewerStage stage) {
  auto viewer = lock_viewer_state(state);
  ASSERT_TRUE(viewer.has_value());
  DeviceEntry entry;
  // The device is added for every stage, so the Idle cases also show that a listed device without
  // a request does not count as busy.
  entry.display_id = "123456789";
  if (stage == ViewerStage::Requesting) entry.active_request_id = "req-7";
  (*viewer)->book.entries.push_back(entry);
  if (stage == ViewerStage::Session) (*viewer)->session_id = "sid-v";
}

// When the operator side is busy its mode is used, even if the host side would give a higher one:
// a request over a hosted session is Active, not Session. An idle operator side leaves the
// decision to the host side.
TEST(SharedStateActivity, OperatorSideTakesPrecedenceWhileBusy) {
  const struct {
    const char* name;
    core::AppKind kind;
    HostStage host;
    ViewerStage viewer;
    ActivityMode mode;
  } cases[] = {
      {"operator-only idle", core::AppKind::Viewer, HostStage::Idle, ViewerStage::Idle,
       ActivityMode::Idle},
      {"operator-only request", core::AppKind::Viewer, HostStage::Idle, ViewerStage::Requesting,
       ActivityMode::Active},
      {"operator-only session", core::AppKind::Viewer, HostStage::Idle, ViewerStage::Session,
       ActivityMode::Session},
      {"unified: operator request over an idle host", core::AppKind::Velmarot, HostStage::Idle,
       ViewerStage::Requesting, ActivityMode::Active},
      {"unified: operator request over a hosted session", core::AppKind::Velmarot,
       HostStage::Session, ViewerStage::Requesting, ActivityMode::Active},
      {"unified: idle operator leaves the host's word", core::AppKind::Velmarot, HostStage::Pending,
       ViewerStage::Idle, ActivityMode::Active},
      {"host-only", core::AppKind::Client, HostStage::Session, ViewerStage::Idle,
       ActivityMode::Session},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t(c.kind);
    // Only sides that the kind has can be prepared; for a missing one the helper would fail on its
    // lock.
    if (c.kind != core::AppKind::Viewer) bring_host_to(t.s(), c.host);
    if (c.kind != core::AppKind::Client) bring_viewer_to(t.s(), c.viewer);
    EXPECT_EQ(activity_mode(t.s()), c.mode);
    // Despite its name, the query is also true while a request is in flight, before any session is
    // open.
    EXPECT_EQ(viewer_session_active(t.s()), c.viewer != ViewerStage::Idle);
  }
}

// The open session can no longer be read, and this kind has no host side to fall back on, so the
// mode is Idle and not Session.
TEST(SharedStateActivity, PoisonedOperatorLockInTheOperatorOnlyProgramIsIdle) {
  TestApp t(core::AppKind::Viewer);
  bring_viewer_to(t.s(), ViewerStage::Session);
  t.s().viewer_part->poison();
  EXPECT_EQ(activity_mode(t.s()), ActivityMode::Idle);
}

TEST(SharedStateStatus, ViewerStatusCarriesTheSnapshotAndARefusalIsSwallowed) {
  TestApp t;
  ViewerState state;
  state.username = "ayse";
  state.status = ViewerStatus::SessionOpen;
  state.session_id = "sid-v";
  emit_viewer_status(t.handle(), state);
  // From here the event sink refuses. The attempt is still recorded, which is why two equal events
  // are expected, and the caller sees no failure.
  t.events->refuse_with("no windows");
  emit_viewer_status(t.handle(), state);
  auto events = t.events->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "viewer-status");
    EXPECT_EQ(e.payload, viewer_state_to_json(state));
  }
  EXPECT_TRUE(t.shell->calls().empty()) << "the operator's status opens no window";
}

TEST(SharedStateStatus, ClientStatusCarriesTheSnapshotToAllWindows) {
  TestApp t;
  bring_host_to(t.s(), HostStage::Accepted);
  // The snapshot is a copy, and the temporary lock is gone at the end of this statement, before
  // the event is sent.
  auto snapshot = (*lock_client_state(t.s()))->client_status_snapshot();
  emit_client_status(t.handle(), snapshot);
  auto events = t.events->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "client-status");
  EXPECT_EQ(events[0].payload, authentication::write_client_status(snapshot));
  EXPECT_NE(events[0].payload.find("\"status\":\"accepted\""), std::string::npos);
}

// Waits until every request-toast thread has finished; false after ten seconds.
bool toasts_settled() {
  for (int i = 0; i < 2000 && !request_toasts_idle(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return request_toasts_idle();
}

// The toast follows the status: the first pending status opens it, repeats do nothing and the
// accepted status closes it.
TEST(SharedStateStatus, IncomingOpensTheToastAndALaterStatusTakesItAway) {
  TestApp t;
  bring_host_to(t.s(), HostStage::Pending);
  emit_client_status(t.handle(), (*lock_client_state(t.s()))->client_status_snapshot());
  // The window is opened on another thread, so looking for it before this wait would be a race.
  ASSERT_TRUE(toasts_settled());
  ASSERT_TRUE(t.shell->has_window("request"));
  EXPECT_EQ(t.shell->window("request")->spec.url, "index.html#request");

  // Further "incoming" events leave the open toast alone.
  for (int i = 0; i < 3; ++i) {
    emit_client_status(t.handle(), (*lock_client_state(t.s()))->client_status_snapshot());
  }
  ASSERT_TRUE((*lock_client_state(t.s()))->accept_connection_request().has_value());
  emit_client_status(t.handle(), (*lock_client_state(t.s()))->client_status_snapshot());
  ASSERT_TRUE(toasts_settled());
  EXPECT_FALSE(t.shell->has_window("request"));
  int creations = 0;
  for (const auto& call : t.shell->calls()) creations += call == "create request";
  // Counting the creations shows that the repeats did not close and reopen the toast, which the
  // presence of the window alone would not reveal.
  EXPECT_EQ(creations, 1);
  // One event for the arrival, three repeats and one for the acceptance make five.
  EXPECT_EQ(t.events->events().size(), 5u);
}

TEST(SharedStateStatus, ALateOpenNeverOutlivesTheRequest) {
  // Each round: the request arrives and is settled at once, before its toast thread had
  // a chance to run. However the threads are scheduled, no toast may stay behind.
  TestApp t;
  // Many rounds give the threads a chance to run in different orders. Each ends with a rejection,
  // so the same app can take a new request in the next.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    bring_host_to(t.s(), HostStage::Pending);
    emit_client_status(t.handle(), (*lock_client_state(t.s()))->client_status_snapshot());
    {
      // The block releases the host lock before the next snapshot takes it again on this same
      // thread.
      auto host = lock_client_state(t.s());
      ASSERT_TRUE((*host)->reject_connection_request().has_value());
    }
    emit_client_status(t.handle(), (*lock_client_state(t.s()))->client_status_snapshot());
    ASSERT_TRUE(toasts_settled());
    // A fatal check, so that a leftover toast is reported in the round that caused it and does not
    // confuse later ones.
    ASSERT_FALSE(t.shell->has_window("request"));
  }
}

// Opening the toast does not depend on the event being delivered: with no window to receive it,
// the user still gets to see the request.
TEST(SharedStateStatus, RefusedEventStillDrivesTheToast) {
  TestApp t;
  t.events->refuse_with("no windows");
  bring_host_to(t.s(), HostStage::Pending);
  emit_client_status(t.handle(), (*lock_client_state(t.s()))->client_status_snapshot());
  ASSERT_TRUE(toasts_settled());
  EXPECT_TRUE(t.shell->has_window("request"));
}

TEST(SharedStateLogging, RefusalsAndFailuresAreLoggedOnly) {
  // Declared before the log capture and so destroyed after it, which keeps the directory in place
  // for as long as the capture uses it.
  authentication::testing::TempDir dir;
  authentication::testing::LogCapture logs(dir.path());
  TestApp t;
  t.events->refuse_with("no windows");
  emit_client_status(t.handle(), (*lock_client_state(t.s()))->client_status_snapshot());
  emit_viewer_status(t.handle(), ViewerState{});
  t.clipboard->fail_with("no owner");
  EXPECT_FALSE(copy_connection_code(t.handle()));

  const auto app = logs.fields("velmarot.log");
  std::vector<std::pair<std::string, std::string>> seen;
  // Only records with an error field are collected, each paired with its message, so ordinary log
  // lines do not matter.
  for (const auto& f : app) {
    if (const auto* e = f.find("error")) seen.emplace_back(f.find("message")->text(), e->text());
  }
  // A superset check, because other parts of the app may log errors of their own during the test.
  EXPECT_THAT(seen, ::testing::IsSupersetOf({std::pair<std::string, std::string>{
                                                 "client-status event failed", "no windows"},
                                             {"viewer-status event failed", "no windows"},
                                             {"bağlantı kodu panoya kopyalanamadı", "no owner"}}));
}

}  // namespace
}  // namespace hv::desktop
