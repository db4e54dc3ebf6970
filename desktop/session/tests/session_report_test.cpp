/*
 * Follows a hosted session from its log record to the body an account server on loopback receives,
 * then checks the error texts for a bad status and for a server that does not answer.
 */
#include <gtest/gtest.h>

#include "desktop/session/sessionlog.hpp"
#include "desktop/session/teardown.hpp"
#include "desktop/state/shared_state.hpp"
#include "testing/account_test_server.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

// The session report travels to a loopback account server.
class SharedStateSessionReport : public testing::AccountServerTest {};

TEST_F(SharedStateSessionReport, AFinishedHostedSessionReachesTheAccountServer) {
  testing::TestApp t(core::AppKind::Velmarot, nullptr, make_account_session_stats(account_));
  begin_session_log(t.s().session.session_log, t.handle(), kHostRole);
  // 7400 ms goes out as "seconds":7, so the part second is dropped, not rounded.
  testing::test_clock().advance(std::chrono::milliseconds(7400));
  reset_host_session(t.handle());
  // This must come first, since last_post() is dereferenced below without a check.
  ASSERT_TRUE(wait_for_posts(1));
  EXPECT_EQ(last_post()->route, "session");
  EXPECT_EQ(last_post()->body,
            R"({"appVersion":"0.1.0","computerName":"ofis-pc","deviceCode":")" +
                *connection_code(t.s()) +
                R"(","os":"Debian GNU/Linux 12","peer":null,"role":"host","seconds":7})");
}

TEST(SharedStateSessionReportFailure, FailuresHaveTextsForTheLog) {
  EXPECT_EQ(account_failure_text({AccountFailure::Kind::ErrorStatus, 502}),
            "account server status 502");
  AccountContext unreachable;
  // Nothing normally listens on port 1 of loopback, so the request fails without leaving the
  // machine.
  unreachable.server_address = "https://127.0.0.1:1";
  auto r = make_account_session_stats(AccountClient(unreachable))
               ->post("123456789", core::JsonValue::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "account server unreachable");
}

}  // namespace
}  // namespace hv::desktop
