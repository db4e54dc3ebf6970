#include "screen_capture/stream_pacing.hpp"

#include <gtest/gtest.h>

namespace hv::screen_capture {
namespace {

using namespace std::chrono_literals;
using TimePoint = InFlightQueue::TimePoint;

TEST(ControllerInFlight, AcknowledgementRemovesUpToTheValue) {
  TimePoint t0{};
  InFlightQueue q(t0);
  q.on_sent(3, 1000, t0);
  q.on_sent(4, 2000, t0);
  q.on_sent(7, 4000, t0);
  EXPECT_EQ(q.back_pressure(), BackPressure::TooManyMessages);
  EXPECT_TRUE(q.acknowledge(5, t0 + 100ms));  // lastSeq 5: 3 and 4 leave
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.unacked_bytes(), 4000u);
  EXPECT_EQ(q.back_pressure(), BackPressure::None);

  EXPECT_TRUE(q.acknowledge(2, t0 + 400ms));  // smaller: nothing leaves, the window closes
  EXPECT_EQ(q.max_acked_seq(), 5u);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_DOUBLE_EQ(q.ack_rate(), 3000 / 0.4);
}

TEST(ControllerInFlight, AcknowledgementAboveEverythingSentIsIgnored) {
  TimePoint t0{};
  InFlightQueue q(t0);
  EXPECT_FALSE(q.acknowledge(1, t0));  // nothing sent yet
  q.on_sent(10, 500, t0);
  EXPECT_FALSE(q.acknowledge(~std::uint64_t{0}, t0 + 1s));
  EXPECT_EQ(q.max_acked_seq(), 0u);
  EXPECT_EQ(q.size(), 1u);
  // Later messages are still held until acknowledged.
  q.on_sent(11, 500, t0 + 1s);
  q.expire(t0 + 1s);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_TRUE(q.acknowledge(10, t0 + 1s));
  EXPECT_EQ(q.size(), 1u);
}

TEST(ControllerInFlight, ExpiryAndByteLimit) {
  TimePoint t0{};
  InFlightQueue q(t0);
  EXPECT_EQ(q.byte_limit(), 98'304u);
  q.on_sent(1, 98'303, t0);
  EXPECT_EQ(q.back_pressure(), BackPressure::None);
  q.on_sent(2, 1, t0 + 1ms);
  EXPECT_EQ(q.back_pressure(), BackPressure::TooManyBytes);
  q.expire(t0 + 1499ms);
  EXPECT_EQ(q.size(), 2u);
  q.expire(t0 + 1500ms);  // the first is 1.5 s old
  EXPECT_EQ(q.size(), 1u);
  q.expire(t0 + 1501ms);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.back_pressure(), BackPressure::None);
}

TEST(ControllerInFlight, RateRaisesTheByteLimit) {
  TimePoint t0{};
  InFlightQueue q(t0);
  q.on_sent(1, 300'000, t0);
  q.acknowledge(1, t0 + 500ms);  // 600,000 B/s
  EXPECT_DOUBLE_EQ(q.ack_rate(), 600'000.0);
  EXPECT_EQ(q.byte_limit(), 120'000u);
  q.on_sent(2, 0, t0 + 500ms);
  q.acknowledge(2, t0 + 1000ms);  // empty window: 0.7 × 600,000
  EXPECT_DOUBLE_EQ(q.ack_rate(), 420'000.0);
  EXPECT_EQ(q.byte_limit(), 98'304u);
}

}  // namespace
}  // namespace hv::screen_capture
