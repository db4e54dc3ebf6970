/*
 * Checks that a finished hosted session is reported to the account server, and that failed reports
 * give usable texts. A local test server records each post under a mutex, and the test waits on a
 * condition variable until one has arrived. The session's length comes from the test clock, so
 * only the transport runs in real time.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "desktop/sessionlog.hpp"
#include "desktop/shared_state.hpp"
#include "desktop/tests/signal_test_server.hpp"
#include "desktop/tests/test_app.hpp"

namespace hv::desktop {
namespace {

// The session report travels to a loopback account server.
class SharedStateSessionReport : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::start_test_server();
    ASSERT_TRUE(server_);
    // The handler stores target and body under the lock before it wakes the waiter, so the test
    // sees both or neither.
    server_->service().router().add("POST", "/", [this](const signal_server::RouteMatch& m) {
      std::lock_guard lock(mutex_);
      targets_.push_back(m.call.target);
      bodies_.push_back(m.call.body);
      seen_.notify_all();
      return signal_server::HttpReply{200, R"({"ok":true})"};
    });
    context_.server_address = server_->https_base();
    context_.computer_name = "ofis-pc";
    context_.os_description = "Debian GNU/Linux 12";
  }

  bool wait_for_post() {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a post that arrived earlier is not missed. False
    // means that nothing came within 20 seconds.
    return seen_.wait_for(lock, std::chrono::seconds(20), [&] { return !bodies_.empty(); });
  }

  std::unique_ptr<signal_server::SignalServer> server_;
  AccountContext context_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> targets_;
  std::vector<std::string> bodies_;
};

TEST_F(SharedStateSessionReport, AFinishedHostedSessionReachesTheAccountServer) {
  // The context was filled in by SetUp, so the reports already go to the test server under the
  // computer name given there.
  testing::TestApp t(core::AppKind::Velmarot, nullptr, make_account_session_stats(context_));
  begin_session_log(t.s().session_log, t.handle(), kHostRole);
  testing::test_clock().advance(std::chrono::milliseconds(7400));
  // Resetting the host session closes the log begun above, and that sends the report.
  reset_host_session(t.handle());
  ASSERT_TRUE(wait_for_post());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(targets_.at(0), "/?r=session");
  // 7400 ms are reported as 7 whole seconds. The peer is null, as none was named for this session.
  EXPECT_EQ(bodies_.at(0),
            R"({"appVersion":"0.1.0","computerName":"ofis-pc","deviceCode":")" +
                *connection_code(t.s()) +
                R"(","os":"Debian GNU/Linux 12","peer":null,"role":"host","seconds":7})");
}

// A status other than success is named with its number, while a failed connection gives a general
// text without the address.
TEST(SharedStateSessionReportFailure, FailuresHaveTextsForTheLog) {
  EXPECT_EQ(account_failure_text({AccountFailure::Kind::ErrorStatus, 502}),
            "account server status 502");
  AccountContext unreachable;
  unreachable.server_address = "https://127.0.0.1:1";
  auto r = make_account_session_stats(unreachable)->post("123456789", core::JsonValue::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "account server unreachable");
}

}  // namespace
}  // namespace hv::desktop
