/*
 * Times frame rounds, tracks messages that were sent but not yet acknowledged, and shrinks
 * pictures that came out too large. Sending fills the queue; an acknowledgement empties it from
 * the front and feeds the rate estimate, which sets the byte limit that back_pressure() compares
 * with the bytes still out. back_pressure() reads no clock, so entries past their expiry keep
 * counting until expire() runs.
 */
#include "screen_capture/stream_pacing.hpp"

#include <algorithm>
#include <cmath>

namespace hv::screen_capture {

RoundClock::Clock::duration RoundClock::next_round(TimePoint now, Clock::duration interval,
                                                   const std::function<bool()>& change_pending,
                                                   std::optional<Clock::duration> rest) {
  const auto since = now - last_round_;
  // With a rest of 500 ms and an interval of 33 ms, a still stream without an announced change
  // waits up to 500 ms, a flowing one 33.
  const auto due = still() && rest ? std::max(*rest, interval) : interval;
  if (since < due) {
    if (!still() || !change_pending()) {
      change_noticed_.reset();
      const auto left = due - since;
      return still() && !rest ? std::min<Clock::duration>(left, kMaxWait) : left;
    }
    // Kept across calls, so the settle time runs from the first notice and later announcements do
    // not push it back.
    if (!change_noticed_) change_noticed_ = now;
    if (const auto settled = *change_noticed_ + kChangeSettle; now < settled) return settled - now;
  }
  change_noticed_.reset();
  last_round_ = now;
  return Clock::duration::zero();
}

void InFlightQueue::on_sent(std::uint64_t seq, std::uint64_t bytes, TimePoint now) {
  frames_.push_back({seq, bytes, now});
  highest_sent_ = any_sent_ ? std::max(highest_sent_, seq) : seq;
  any_sent_ = true;
}

bool InFlightQueue::acknowledge(std::uint64_t seq, TimePoint now) {
  if (!any_sent_ || seq > highest_sent_) return false;
  max_acked_seq_ = std::max(max_acked_seq_, seq);
  while (!frames_.empty() && frames_.front().seq <= max_acked_seq_) {
    acked_bytes_ += frames_.front().bytes;
    frames_.pop_front();
  }
  const std::chrono::duration<double> window = now - rate_window_start_;
  if (window >= kRateWindow) {
    const double rate = static_cast<double>(acked_bytes_) / window.count();
    // The first window sets the rate outright and later ones are smoothed: 100,000 and then
    // 200,000 bytes per second give 130,000.
    ack_rate_ = ack_rate_ == 0.0 ? rate : 0.7 * ack_rate_ + 0.3 * rate;
    acked_bytes_ = 0;
    rate_window_start_ = now;
  }
  return true;
}

void InFlightQueue::expire(TimePoint now) {
  std::erase_if(frames_, [&](const InFlightFrame& f) {
    return f.seq <= max_acked_seq_ || now - f.sent_at >= kExpiry;
  });
}

std::uint64_t InFlightQueue::unacked_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& f : frames_) sum += f.bytes;
  return sum;
}

std::uint64_t InFlightQueue::byte_limit() const {
  // A fifth of a second at the measured rate: 1,000,000 bytes per second allow 200,000. Below
  // 491,520 the minimum holds, as it does before a rate is known.
  return std::max(static_cast<std::uint64_t>(std::floor(0.2 * ack_rate_)), kMinByteLimit);
}

BackPressure InFlightQueue::back_pressure() const {
  if (frames_.empty()) return BackPressure::None;
  if (unacked_bytes() >= byte_limit()) return BackPressure::TooManyBytes;
  if (frames_.size() >= kMaxMessages) return BackPressure::TooManyMessages;
  return BackPressure::None;
}

std::expected<OversizeReplacement, std::string> replace_oversized_frame(
    TileDiffer& differ, const BgraFrame& frame, std::uint8_t request_quality,
    std::uint64_t capture_time) {
  std::vector<std::uint8_t> jpeg;
  int q = request_quality;
  for (;;) {
    // Subtracting in int keeps a low request from wrapping: 20 gives 5, which is raised to 25.
    // From 70 the tries are 55, 40 and 25.
    q = std::max(q - 15, static_cast<int>(kJpegMinQuality));
    const auto quality = static_cast<std::uint8_t>(q);
    if (auto r =
            differ.encoder().encode_bgra(frame.pixels, frame.width, frame.height, quality, jpeg);
        !r) {
      return std::unexpected(r.error());
    }
    Bytes message = encode_full_frame(frame.width, frame.height, jpeg, quality, capture_time);
    if (q == kJpegMinQuality || message.size() < kOversizeLimit) {
      if (quality < request_quality) differ.mark_all_reduced();
      return OversizeReplacement{std::move(message), quality};
    }
  }
}

}  // namespace hv::screen_capture
