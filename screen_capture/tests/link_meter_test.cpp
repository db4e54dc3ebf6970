/*
 * Feeds a link meter with message numbers, ping times and byte counts, and checks the loss, round
 * trip, delay, bitrate and score that come out. Times are passed in as plain numbers, except for
 * the bitrate, whose window follows the fake clock. The last test combines the separate
 * measurements into one score.
 */
#include "screen_capture/link_meter.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace hv::screen_capture {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(LinkMeterLoss, SequenceGaps) {
  core::FakeClock clock;
  LinkMeter m(clock);
  // The first number sets the start, so 1 is no gap. After 2 the meter expects 3; getting 5 counts
  // 3 and 4 as lost, and 2 of 5 is 40 %.
  for (std::uint64_t seq : {1, 2, 5}) m.count_message(seq);
  EXPECT_EQ(m.lost(), 2u);
  EXPECT_EQ(m.received(), 3u);
  EXPECT_EQ(m.link_quality_score().loss_pct, 40u);

  m.count_message(3);  // late message: received, next expected moves back to 4
  EXPECT_EQ(m.received(), 4u);
  m.count_message(4);
  // Late arrivals do not lower the loss count.
  EXPECT_EQ(m.lost(), 2u);
}

TEST(LinkMeterLoss, HalvesPastTwoThousand) {
  core::FakeClock clock;
  LinkMeter m(clock);
  m.count_message(0);
  m.count_message(600);  // 599 lost
  for (std::uint64_t s = 601; s < 2000; ++s) m.count_message(s);
  EXPECT_EQ(m.received(), 1401u);
  EXPECT_EQ(m.lost(), 599u);  // 2,000 in all: kept
  m.count_message(2000);
  // The total of 2,001 passes the limit, so both counts are halved with integer division: 1402 / 2
  // = 701 and 599 / 2 = 299.
  EXPECT_EQ(m.received(), 701u);
  EXPECT_EQ(m.lost(), 299u);
}

TEST(LinkMeterLoss, ExtremeSequenceNumbersSaturate) {
  core::FakeClock clock;
  LinkMeter m(clock);
  m.count_message(0);
  // The next expected number would lie beyond 64 bits here, and the repeat tests that edge.
  m.count_message(kU64Max);
  m.count_message(kU64Max);
  auto s = m.link_quality_score();
  EXPECT_LE(s.loss_pct, 100u);
}

TEST(LinkMeterRtt, SamplesAndDelay) {
  core::FakeClock clock;
  LinkMeter m(clock);
  EXPECT_EQ(m.min_rtt_sample(5'500, 1'600), std::nullopt);
  m.add_rtt_sample(1'000, PingKind::Pong, 5'060, 1'100);
  EXPECT_EQ(m.rtt_ms(), 100u);
  // The offset is the host time minus the middle of the round trip: 5,060 - 1,050 = 4,010. The
  // capture at 5,500 is then 1,490 on the local clock, 110 before 1,600.
  EXPECT_EQ(m.min_rtt_sample(5'500, 1'600), 110u);  // offset 4,010

  m.add_rtt_sample(2'000, PingKind::Pong, 1'000, 1'999);  // ping after now: ignored
  EXPECT_EQ(m.rtt_ms(), 100u);
  EXPECT_EQ(m.rtt_sample_count(), 1u);

  m.add_rtt_sample(2'000, PingKind::Ping, 0, 2'030);  // a ping sets the rtt only
  EXPECT_EQ(m.rtt_ms(), 30u);
  EXPECT_EQ(m.rtt_sample_count(), 1u);
}

TEST(LinkMeterRtt, SmallestRoundTripOldestFirst) {
  core::FakeClock clock;
  LinkMeter m(clock);
  // Round trips 80, 40, 40, 120 with offsets 1000, 2000, 3000, 4000.
  struct S {
    std::uint64_t rtt;
    std::uint64_t offset;
  } samples[] = {{80, 1000}, {40, 2000}, {40, 3000}, {120, 4000}};
  // Host times are built so that each sample yields exactly its listed offset. Of the two 40-ms
  // samples the older wins: 50,100 - (50,000 - 2,000) = 2,100; the newer would give 3,100.
  for (const auto& s : samples)
    m.add_rtt_sample(10'000, PingKind::Pong, 10'000 + s.offset + s.rtt / 2, 10'000 + s.rtt);
  EXPECT_EQ(m.min_rtt_sample(50'000, 50'100), 2'100u);
}

TEST(LinkMeterRtt, RingKeepsEightNewest) {
  core::FakeClock clock;
  LinkMeter m(clock);
  m.add_rtt_sample(0, PingKind::Pong, 5'000, 10);                           // best rtt, offset 4995
  for (int i = 0; i < 8; ++i) m.add_rtt_sample(0, PingKind::Pong, 0, 100);  // offset -50
  EXPECT_EQ(m.rtt_sample_count(), 8u);
  // With offset -50 the capture at 0 is local time 50, hence 950. The dropped sample, though
  // faster, would have given 5,995.
  EXPECT_EQ(m.min_rtt_sample(0, 1'000), 950u);  // the 10-ms sample has left
}

TEST(LinkMeterRtt, DelayClampsAndPeerTimesCannotOverflow) {
  // Results stay within 0 to 10,000 ms. In the second row the capture lands at -4,010 locally, so
  // the delay of 104,010 is cut to the upper bound.
  struct Case {
    std::uint64_t ping, host, now, capture, capture_now;
    std::uint32_t want;
  } cases[] = {
      {1'000, 5'060, 1'100, 9'000'000, 1'600, 0},       // negative delay
      {1'000, 5'060, 1'100, 0, 100'000, 10'000},        // above 10 s
      {0, kU64Max, 10, 0, kU64Max, 10'000},             // offsets beyond i64
      {kU64Max - 10, 0, kU64Max, kU64Max, kU64Max, 0},  // host clock far behind
      {1'000, 5'060, 1'100, kU64Max, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    core::FakeClock clock;
    LinkMeter m(clock);
    m.add_rtt_sample(c.ping, PingKind::Pong, c.host, c.now);
    EXPECT_EQ(m.min_rtt_sample(c.capture, c.capture_now), c.want);
  }
  core::FakeClock clock;
  LinkMeter m(clock);
  m.add_rtt_sample(0, PingKind::Pong, 0, kU64Max);
  EXPECT_EQ(m.rtt_ms(), 10'000u);
  m.set_frame_delay(kU64Max);
  EXPECT_EQ(m.frame_delay_ms(), 10'000u);
}

TEST(LinkMeterBitrate, WindowOfAtLeastOneSecond) {
  core::FakeClock clock;
  LinkMeter m(clock);
  clock.advance(std::chrono::milliseconds(900));
  m.record_bytes(500'000);
  // Less than a second has passed, so no rate is computed yet, but the bytes are kept for the next
  // call.
  EXPECT_EQ(m.kbps(), 0u);
  clock.advance(std::chrono::milliseconds(1'600));
  m.record_bytes(500'000);  // 1,000,000 bytes over 2.5 s
  // 8,000,000 bits over 2,500 ms are 3,200 kbit/s. This also starts a new window, so the next
  // second with no bytes reads 0.
  EXPECT_EQ(m.kbps(), 3'200u);
  clock.advance(std::chrono::milliseconds(1'000));
  m.record_bytes(0);
  EXPECT_EQ(m.kbps(), 0u);
  m.record_bytes(kU64Max);
  m.record_bytes(kU64Max);  // saturates
  clock.advance(std::chrono::milliseconds(1'000));
  m.record_bytes(1);
  // The rate is capped at the largest 32-bit value instead of wrapping.
  EXPECT_EQ(m.kbps(), 4'294'967'295u);
}

TEST(LinkMeterScore, Table) {
  // The numbers in each row are round trip, frames per second, kbit/s, frame delay and loss
  // percent. In the first row 40 ms of round trip cost 2 and 100 ms of delay cost 4, which leaves
  // 94. A rate of 0 costs nothing while 199 costs 10, and the score may fall below zero. The rows
  // at 70, 69, 40 and 39 pin the grade limits.
  struct Case {
    LinkStats in;
    int score;
    LinkGrade grade;
  } cases[] = {
      {{40, 30, 5'000, 100, 0}, 94, LinkGrade::Excellent},
      {{300, 8, 150, 600, 5}, 21, LinkGrade::Poor},
      {{0, 30, 0, 0, 0}, 100, LinkGrade::Excellent},
      {{0, 30, 199, 0, 0}, 90, LinkGrade::Excellent},
      {{0, 30, 200, 0, 0}, 100, LinkGrade::Excellent},
      {{0, 4, 0, 0, 0}, 75, LinkGrade::Excellent},
      {{10'000, 30, 0, 10'000, 100}, -10, LinkGrade::Poor},
      {{600, 30, 0, 0, 0}, 70, LinkGrade::Excellent},
      {{620, 30, 0, 0, 0}, 69, LinkGrade::Good},
      {{0, 9, 0, 0, 10}, 50, LinkGrade::Good},
      {{0, 9, 100, 0, 10}, 40, LinkGrade::Good},
      {{20, 9, 100, 0, 10}, 39, LinkGrade::Poor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    EXPECT_EQ(link_score(c.in), c.score);
    EXPECT_EQ(link_grade(link_score(c.in)), c.grade);
  }
  EXPECT_EQ(link_grade_name(LinkGrade::Good), "good");
}

TEST(LinkMeterScore, FromMeasurements) {
  core::FakeClock clock;
  LinkMeter m(clock);
  m.set_fps(30);
  // After 9 the meter expects 10, so 30 adds 20 lost; 11 then moves the expectation back and the
  // rest follow without gaps. With 20 received, the loss is 50 %.
  for (std::uint64_t s = 1; s <= 20; ++s) m.count_message(s == 10 ? 30 : s);  // gap of 20
  m.add_rtt_sample(1'000, PingKind::Pong, 1'020, 1'040);
  m.set_frame_delay(100);
  clock.advance(std::chrono::seconds(1));
  m.record_bytes(625'000);
  LinkStats s = m.link_quality_score();
  EXPECT_EQ(s, (LinkStats{40, 30, 5'000, 100, 50, LinkGrade::Good}));  // 100 - 2 - 40 - 4 = 54
}

}  // namespace
}  // namespace hv::screen_capture
