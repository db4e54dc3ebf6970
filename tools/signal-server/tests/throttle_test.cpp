/*
 * Checks which source a peer address maps to, and how the back-off and token tables count, forget
 * and evict. Time is a plain number handed to each call, so waits of minutes are tested without
 * sleeping. Failures or takes are recorded first, then the wait, the result or the table size is
 * read back.
 */
#include "tools/signal-server/throttle.hpp"

#include <gtest/gtest.h>

namespace hv::signal_server {
namespace {

TEST(SignalServerThrottle, CallerSourceIsTheAddressOrTheIpv6Network) {
  const struct {
    std::string_view peer;
    std::string_view source;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"203.0.113.9", "203.0.113.9"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(caller_source(c.peer), c.source);
  }
}

TEST(SignalServerThrottle, BackoffDoublesUpToTheCapAndIsForgottenWhenQuiet) {
  const BackoffPolicy policy{5, 1'000, 300'000, 600'000, 100};
  const struct {
    int failures;
    std::uint64_t wait_ms;
  } cases[] = {{1, 0},     {4, 0},        {5, 1'000},    {6, 2'000},
               {7, 4'000}, {13, 256'000}, {14, 300'000}, {200, 300'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    FailureBackoff backoff(policy);
    for (int i = 0; i < c.failures; ++i) backoff.fail("k", 5'000);
    // With 5 free failures, 13 make 8 doublings, 1'000 << 8 = 256'000; a 14th would give 512'000
    // and is cut to 300'000.
    EXPECT_EQ(backoff.wait_ms("k", 5'000), c.wait_ms);
    EXPECT_EQ(backoff.wait_ms("k", 5'000 + c.wait_ms), 0u);
    EXPECT_EQ(backoff.wait_ms("other", 5'000), 0u);
  }
  FailureBackoff backoff(policy);
  for (int i = 0; i < 9; ++i) backoff.fail("k", 0);
  backoff.clear("k");
  EXPECT_EQ(backoff.wait_ms("k", 0), 0u) << "cleared";
  for (int i = 0; i < 9; ++i) backoff.fail("k", 0);
  // The gap equals forget_after_ms exactly, which already counts as quiet; a tenth counted failure
  // would mean a wait of 32'000.
  backoff.fail("k", 600'000);  // after a quiet window the count starts over
  EXPECT_EQ(backoff.wait_ms("k", 600'000), 0u);
  EXPECT_EQ(backoff.size(), 1u);
}

TEST(SignalServerThrottle, TablesKeepTheNewestKeys) {
  RateLimiter rates(RatePolicy{1, 1, 3});
  FailureBackoff failures(BackoffPolicy{1, 1'000, 1'000, 600'000, 3});
  for (int i = 0; i < 10; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_TRUE(rates.take(key, 0));
    failures.fail(key, 0);
  }
  EXPECT_EQ(rates.size(), 3u);
  EXPECT_EQ(failures.size(), 3u);
  // No time passes, so nothing refills; an evicted key would start with a full bucket and succeed.
  EXPECT_FALSE(rates.take("k9", 0)) << "a recent key keeps its empty bucket";
  EXPECT_GT(failures.wait_ms("k9", 0), 0u);
  EXPECT_EQ(failures.wait_ms("k0", 0), 0u) << "the oldest gave way";
}

}  // namespace
}  // namespace hv::signal_server
