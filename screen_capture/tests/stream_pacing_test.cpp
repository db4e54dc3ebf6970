#include "screen_capture/stream_pacing.hpp"

#include <gtest/gtest.h>

namespace hv::screen_capture {
namespace {

using namespace std::chrono_literals;
using TimePoint = InFlightQueue::TimePoint;

// One stream over a scripted timeline (frame interval 100 ms): what each look at the clock
// answers, and whether it asked the screen for a change.
TEST(StreamRounds, RoundsFollowTheIntervalAndAChangeAfterAStillMomentSettlesFirst) {
  const TimePoint t0 = TimePoint{} + 10h;
  RoundClock rounds(t0);
  bool change = false;
  int asked = 0;
  const auto pending = [&] {
    ++asked;
    return change;
  };
  struct Step {
    int at_ms;
    bool change;
    int wait_ms;  // 0: a round starts
    bool asks;
    bool message;  // the round made a screen message
    const char* what;
  };
  const Step steps[] = {
      {0, false, 0, false, true, "the first look starts a round"},
      {10, true, 5, false, false, "a message went out 10 ms ago: no early round, short waits"},
      {97, true, 3, false, false, "the wait ends at the interval"},
      {100, true, 0, false, false, "the interval is up: a round, without settling"},
      {150, false, 5, true, false, "idle spell, nothing announced"},
      {152, true, 3, true, false, "a change announced after the idle spell settles for 3 ms"},
      {154, true, 1, true, false, "counted from when it was first noticed"},
      {155, true, 0, true, true, "settled: a round"},
      {160, true, 5, false, false, "a message went out 5 ms ago"},
      {255, true, 0, false, true, "the interval is up"},
      {355, false, 0, false, false, "the interval is up; the round finds nothing to send"},
      {400, true, 3, true, false, "another change after an idle spell"},
      {401, false, 5, true, false, "gone again: its settling is forgotten"},
      {402, true, 3, true, false, "noticed anew, settled anew"},
      {405, true, 0, true, false, "a round"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    change = step.change;
    const int asked_before = asked;
    const auto now = t0 + std::chrono::milliseconds(step.at_ms);
    EXPECT_EQ(rounds.next_round(now, 100ms, pending), std::chrono::milliseconds(step.wait_ms));
    EXPECT_EQ(asked != asked_before, step.asks);
    if (step.message) rounds.message_made(now);
  }
}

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
