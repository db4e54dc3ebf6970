// The session log: how long a session lasted, and its report.
#include "desktop/session/sessionlog.hpp"

#include <gtest/gtest.h>

#include "desktop/session/teardown.hpp"
#include "desktop/state/shared_state.hpp"
#include "testing/auth_support.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using testing::test_clock;
using testing::TestApp;

TEST(SessionLog, OnlySessionsOfThreeWholeSecondsAreReported) {
  // The two lengths sit either side of the limit: 2999 ms is two whole seconds and is dropped,
  // 3000 ms is three and is sent.
  const struct {
    std::chrono::milliseconds length;
    bool reported;
  } cases[] = {{std::chrono::milliseconds(2999), false}, {std::chrono::milliseconds(3000), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length.count());
    TestApp t;
    begin_session_log(t.s().session.session_log, t.handle(), kHostRole);
    test_clock().advance(c.length);
    stop_session_worker(t.s());
    // Holds for both cases: a session too short to report still empties the slot, so its record
    // cannot grow to a reportable length.
    EXPECT_FALSE(**t.s().session.session_log.lock()) << "the record is taken out";
    if (!c.reported) {
      // A later finish has nothing left to report.
      test_clock().advance(std::chrono::seconds(10));
      finish_session_log(t.s());
      EXPECT_TRUE(t.poster->posts().empty());
      continue;
    }
    // The post is not made by the time stop_session_worker returns for certain, so the test waits
    // for it before reading the list.
    ASSERT_TRUE(t.poster->wait_for(1));
    auto post = t.poster->posts().at(0);
    EXPECT_EQ(post.display_id, *connection_code(t.s()));
    EXPECT_EQ(post.members, R"({"role":"host","seconds":3,"peer":null})");
  }
}

TEST(SessionLog, ANewRecordReplacesAnUnfinishedOne) {
  TestApp t;
  begin_session_log(t.s().session.session_log, t.handle(), kHostRole);
  test_clock().advance(std::chrono::seconds(5));
  // The host record is five seconds old and long enough to report, yet it is overwritten without a
  // post. The new record counts from its own start, giving 4 seconds and not 9.
  begin_session_log(t.s().session.session_log, t.handle(), kControllerRole);
  test_clock().advance(std::chrono::seconds(4));
  finish_session_log(t.s());
  ASSERT_TRUE(t.poster->wait_for(1));
  EXPECT_EQ(t.poster->posts().at(0).members, R"({"role":"controller","seconds":4,"peer":null})");
}

TEST(SessionLog, NoDisplayIdNoReportAndAPoisonedSlotKeepsItsRecord) {
  TestApp viewer(core::AppKind::Viewer);
  begin_session_log(viewer.s().session.session_log, viewer.handle(), kControllerRole);
  // Sixty seconds is far past the three second limit, so the length cannot be the reason that
  // nothing is posted.
  test_clock().advance(std::chrono::seconds(60));
  finish_session_log(viewer.s());
  viewer.s().background.stop();  // waits for a report that may have been started
  EXPECT_TRUE(viewer.poster->posts().empty());

  TestApp t;
  begin_session_log(t.s().session.session_log, t.handle(), kHostRole);
  // Poisoned only after the record is in place, so there is something to keep. Finishing then
  // leaves the record there, and beginning a controller session does not overwrite it.
  t.s().session.session_log.poison();
  test_clock().advance(std::chrono::seconds(30));
  finish_session_log(t.s());
  EXPECT_TRUE(t.s().session.session_log.lock_ignoring_poison()->has_value());
  begin_session_log(t.s().session.session_log, t.handle(), kControllerRole);
  EXPECT_EQ(t.s().session.session_log.lock_ignoring_poison()->value().role, kHostRole);
}

TEST(SessionLog, ARefusedReportIsOnlyLogged) {
  // Locals are destroyed in reverse order: the application goes first, then the log capture, then
  // the directory the logs are written to.
  authentication::testing::TempDir dir;
  authentication::testing::LogCapture logs(dir.path());
  TestApp t;
  t.poster->refusal = "İstek kabul edilmedi.";
  begin_session_log(t.s().session.session_log, t.handle(), kHostRole);
  test_clock().advance(std::chrono::seconds(12));
  finish_session_log(t.s());
  t.s().background.stop();  // waits for the report and its log line
  // One post in all: the refusal is not followed by another try before the background work has
  // stopped.
  ASSERT_EQ(t.poster->posts().size(), 1u);
  EXPECT_EQ(t.poster->posts()[0].members, R"({"role":"host","seconds":12,"peer":null})");
  const auto network = logs.fields("network.log");
  ASSERT_EQ(network.size(), 1u);
  EXPECT_EQ(network[0].find("message")->text(), "oturum istatistiği gönderilemedi");
  EXPECT_EQ(network[0].find("error")->text(), "İstek kabul edilmedi.");
}

}  // namespace
}  // namespace hv::desktop
