#include "screen_capture/stream_pacing.hpp"

#include <gtest/gtest.h>

namespace hv::screen_capture {
namespace {

using namespace std::chrono_literals;
using TimePoint = InFlightQueue::TimePoint;

// A screen whose announcement a timeline sets; it counts how often it is asked.
struct ScriptedScreen {
  bool change = false;
  int asked = 0;
  std::function<bool()> pending() {
    return [this] {
      ++asked;
      return change;
    };
  }
};

// One stream over a scripted timeline (frame interval 100 ms) with a screen that announces
// nothing: what each look at the clock answers, and whether it asked the screen for a
// change.
TEST(StreamRounds, RoundsFollowTheIntervalAndAChangeAfterAStillMomentSettlesFirst) {
  const TimePoint t0 = TimePoint{} + 10h;
  RoundClock rounds(t0);
  ScriptedScreen screen;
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
      {10, true, 90, false, false, "a message went out 10 ms ago: no early round"},
      {97, true, 3, false, false, "the wait ends at the interval"},
      {100, true, 0, false, false, "the interval is up: a round, without settling"},
      {150, false, 5, true, false, "still, nothing announced: it looks again soon"},
      {152, true, 3, true, false, "a change announced after the idle spell settles for 3 ms"},
      {154, true, 1, true, false, "counted from when it was first noticed"},
      {155, true, 0, true, true, "settled: a round"},
      {160, true, 95, false, false, "a message went out 5 ms ago"},
      {255, true, 0, false, true, "the interval is up"},
      {355, false, 0, false, false, "the interval is up; the round finds nothing to send"},
      {400, true, 3, true, false, "another change after an idle spell"},
      {401, false, 5, true, false, "gone again: its settling is forgotten"},
      {402, true, 3, true, false, "noticed anew, settled anew"},
      {405, true, 0, true, false, "a round"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    screen.change = step.change;
    const int asked_before = screen.asked;
    const auto now = t0 + std::chrono::milliseconds(step.at_ms);
    EXPECT_EQ(rounds.next_round(now, 100ms, screen.pending(), std::nullopt),
              std::chrono::milliseconds(step.wait_ms));
    EXPECT_EQ(screen.asked != asked_before, step.asks);
    if (step.message) rounds.message_made();
  }
}

// The same with a screen that announces every change: a still stream rests as long as
// it is allowed (here 3 s; not past the interval while refinements wait) and a change
// still leaves after its settling time.
TEST(StreamRounds, AStillStreamRestsUntilAChangeOrItsRestEnds) {
  const TimePoint t0 = TimePoint{} + 10h;
  RoundClock rounds(t0);
  ScriptedScreen screen;
  struct Step {
    int at_ms;
    int rest_ms;
    bool change;
    int wait_ms;  // 0: a round starts
    bool asks;
    bool message;
    bool still;  // afterwards
    const char* what;
  };
  const Step steps[] = {
      {0, 3000, false, 0, false, true, false, "the first look starts a round"},
      {40, 3000, true, 60, false, false, false, "pictures flow: a change waits for the interval"},
      {100, 3000, true, 0, false, false, true, "the interval: a round that finds nothing"},
      {150, 3000, false, 2950, true, false, true, "still: rests until 3 s after the last round"},
      {2000, 3000, true, 3, true, false, true, "a change announced during the rest settles"},
      {2003, 3000, true, 0, true, true, false, "settled: a round with a message"},
      {2103, 3000, false, 0, false, false, true, "the interval: nothing more to send"},
      {2110, 3000, false, 2993, true, false, true, "resting again"},
      {5103, 3000, false, 0, false, false, true, "3 s without a round: a round"},
      {5110, 0, false, 93, true, false, true, "refinements wait: not past the interval"},
      {5150, 0, true, 3, true, false, true, "a change then settles as well"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    screen.change = step.change;
    const int asked_before = screen.asked;
    const auto now = t0 + std::chrono::milliseconds(step.at_ms);
    EXPECT_EQ(
        rounds.next_round(now, 100ms, screen.pending(), std::chrono::milliseconds(step.rest_ms)),
        std::chrono::milliseconds(step.wait_ms));
    EXPECT_EQ(screen.asked != asked_before, step.asks);
    if (step.message) rounds.message_made();
    EXPECT_EQ(rounds.still(), step.still);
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
