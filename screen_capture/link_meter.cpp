/*
 * Keeps running figures about a link and turns them into a graded snapshot. Sequence numbers feed
 * the loss counts, byte counts feed a rate window of at least one second, and ping replies fill a
 * ring of clock offsets. min_rtt_sample reads that ring but stores nothing, so a delay reaches the
 * score only when the caller hands it to set_frame_delay. Sums saturate or are taken in 128 bits,
 * so extreme input cannot wrap them.
 */
#include "screen_capture/link_meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hv::screen_capture {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing against the remaining room avoids doing the addition that could wrap.
  return b > kU64Max - a ? kU64Max : a + b;
}

// Peer-supplied times can be anything; signed sums are taken wide and then clamped.
std::int64_t clamp_i64(__int128 v) {
  constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

}  // namespace

std::string_view link_grade_name(LinkGrade grade) {
  switch (grade) {
    case LinkGrade::Excellent:
      return "excellent";
    case LinkGrade::Good:
      return "good";
    case LinkGrade::Poor:
      return "poor";
  }
  return "poor";
}

LinkMeter::LinkMeter(const core::Clock& clock) : clock_(&clock), window_start_(clock.monotonic()) {}

void LinkMeter::count_message(std::uint64_t seq) {
  // The first message only sets the baseline. Later a jump counts the skipped numbers: after 5 the
  // meter expects 6, so 8 adds 2 lost.
  if (seen_ && seq > next_seq_) lost_ = saturating_add(lost_, seq - next_seq_);
  seen_ = true;
  next_seq_ = saturating_add(seq, 1);
  received_ = saturating_add(received_, 1);
  // Halving both counts keeps their ratio while older messages lose weight: 1990 received and 11
  // lost become 995 and 5. The counts are therefore not lifetime totals.
  if (saturating_add(received_, lost_) > 2000) {
    received_ /= 2;
    lost_ /= 2;
  }
}

void LinkMeter::record_bytes(std::uint64_t count) {
  window_bytes_ = saturating_add(window_bytes_, count);
  auto now = clock_->monotonic();
  std::chrono::duration<double> elapsed = now - window_start_;
  if (elapsed.count() < 1.0) return;
  // Divides by the real elapsed time, not by one second: 250000 bytes over 2 s give 1000 kbps.
  double kbps = std::round(static_cast<double>(window_bytes_) * 8.0 / elapsed.count() / 1000.0);
  kbps_ = static_cast<std::uint32_t>(std::clamp(kbps, 0.0, 4294967295.0));
  window_bytes_ = 0;
  window_start_ = now;
}

void LinkMeter::add_rtt_sample(std::uint64_t ping_time, PingKind kind, std::uint64_t host_time,
                               std::uint64_t now) {
  if (now < ping_time) return;
  std::uint64_t rtt = now - ping_time;
  rtt_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, kMaxMs));
  if (kind != PingKind::Pong) return;
  // Assumes the host stamped its time halfway through the round trip. Ping 1000, host 5040, now
  // 1080: rtt 80, offset 5040 - 1000 - 40 = 4000.
  __int128 offset = static_cast<__int128>(host_time) - static_cast<__int128>(ping_time) -
                    static_cast<__int128>(rtt / 2);
  RttSample sample{rtt, clamp_i64(offset)};
  if (ring_count_ == kRingSize) {
    ring_[ring_head_] = sample;  // the oldest leaves; the new one becomes the newest
    ring_head_ = (ring_head_ + 1) % kRingSize;
  } else {
    ring_[(ring_head_ + ring_count_) % kRingSize] = sample;
    ++ring_count_;
  }
}

std::optional<std::uint32_t> LinkMeter::min_rtt_sample(std::uint64_t capture_time,
                                                       std::uint64_t now) const {
  if (ring_count_ == 0) return std::nullopt;
  // The shortest round trip leaves the least room for error in the halfway assumption, so its
  // offset is used.
  const RttSample* best = nullptr;
  for (std::size_t i = 0; i < ring_count_; ++i) {
    const RttSample& s = ring_[(ring_head_ + i) % kRingSize];
    if (!best || s.rtt < best->rtt) best = &s;  // strict: the oldest of equal ones stays
  }
  __int128 delay = static_cast<__int128>(now) + best->offset - static_cast<__int128>(capture_time);
  return static_cast<std::uint32_t>(std::clamp<__int128>(delay, 0, kMaxMs));
}

void LinkMeter::set_frame_delay(std::uint64_t ms) {
  frame_delay_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kMaxMs));
}

LinkStats LinkMeter::link_quality_score() const {
  LinkStats s;
  s.rtt_ms = rtt_ms_;
  s.fps = fps_;
  s.kbps = kbps_;
  s.frame_delay_ms = frame_delay_ms_;
  const std::uint64_t total = saturating_add(lost_, received_);
  if (total != 0) {
    // lost × 100 cannot overflow in 128 bits.
    auto pct = static_cast<unsigned __int128>(lost_) * 100 / total;
    s.loss_pct = static_cast<std::uint32_t>(std::min<unsigned __int128>(pct, 100));
  }
  s.grade = link_grade(link_score(s));
  return s;
}

// Starts from a frame-rate base and subtracts capped penalties. With fps 8, 150 kbps, rtt 100,
// loss 3 and delay 250: 90 - 10 - 5 - 12 - 10 = 53, which is Good. A rate of 0 kbps costs nothing,
// and the lowest possible score is -45.
int link_score(const LinkStats& s) {
  int score = s.fps < 5 ? 75 : s.fps < 10 ? 90 : 100;
  if (s.kbps >= 1 && s.kbps <= 199) score -= 10;
  score -= static_cast<int>(std::min<std::uint32_t>(s.rtt_ms / 20, 35));
  score -=
      static_cast<int>(std::min<std::uint32_t>(std::min<std::uint32_t>(s.loss_pct, 100) * 4, 40));
  score -= static_cast<int>(std::min<std::uint32_t>(s.frame_delay_ms / 25, 35));
  return score;
}

LinkGrade link_grade(int score) {
  return score >= 70 ? LinkGrade::Excellent : score >= 40 ? LinkGrade::Good : LinkGrade::Poor;
}

}  // namespace hv::screen_capture
