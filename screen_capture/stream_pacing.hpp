#pragma once
// Host-side pacing pieces of the stream thread: when its frame rounds start, the queue of
// screen messages the operator has not acknowledged yet (back-pressure and the
// acknowledgement rate), and the replacement of an oversized screen message by a smaller
// whole picture.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "screen_capture/diff.hpp"
#include "screen_capture/stream_messages.hpp"

namespace hv::screen_capture {

// When the stream's next frame round starts: once per frame interval while pictures
// flow. A still stream (its last round sent nothing) starts a round early, shortly after
// the screen announces a change, so that the first change after a still moment is not
// held back until the next interval; and when the screen announces every change, it
// rests between rounds for as long as the caller allows, waiting for an announcement.
class RoundClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  // A still stream whose screen announces nothing looks at it this often.
  static constexpr std::chrono::milliseconds kMaxWait{5};
  // A change after a still moment is taken this long after it was first noticed: a
  // client's large picture reaches the display server as a run of requests (Xlib cuts an
  // image into 256 KiB pieces; a whole 1280 x 720 picture takes one or two
  // milliseconds), and the first piece's report, taken at once, sent a half-drawn picture
  // and then the rest.
  static constexpr std::chrono::milliseconds kChangeSettle{3};

  explicit RoundClock(TimePoint start)
      : last_round_(start - std::chrono::hours(1)), last_message_(last_round_) {}

  // Zero when a round starts now (it is counted as started); otherwise how long to wait
  // before asking again. `change_pending` tells whether the screen announced a change; it
  // is asked only while the stream is still. `rest` is set when the screen announces
  // every change: how long a still stream may go without a round (at least an interval);
  // the wait may then end early on an announcement. Unset, a still stream looks at the
  // screen every kMaxWait.
  Clock::duration next_round(TimePoint now, Clock::duration interval,
                             const std::function<bool()>& change_pending,
                             std::optional<Clock::duration> rest);
  // The round just started made a screen message.
  void message_made() { last_message_ = last_round_; }
  // The last round sent nothing: a change may come before the next interval.
  bool still() const { return last_message_ != last_round_; }

 private:
  TimePoint last_round_;
  TimePoint last_message_;
  // When a change after a still moment was first noticed, while it settles.
  std::optional<TimePoint> change_noticed_;
};

struct InFlightFrame {
  std::uint64_t seq = 0;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point sent_at;
};

enum class BackPressure : std::uint8_t { None, TooManyMessages, TooManyBytes };

class InFlightQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kExpiry{1500};
  static constexpr std::chrono::milliseconds kRateWindow{300};
  static constexpr std::size_t kMaxMessages = 3;
  static constexpr std::uint64_t kMinByteLimit = 98'304;

  explicit InFlightQueue(TimePoint start) : rate_window_start_(start) {}

  // A screen message that left under `seq`.
  void on_sent(std::uint64_t seq, std::uint64_t bytes, TimePoint now);
  // Acknowledges every message up to `seq` and updates the rate estimate. A value above
  // the highest sequence number sent cannot come from an honest operator and is ignored
  // (it would otherwise release every later message unacknowledged); returns false then.
  bool acknowledge(std::uint64_t seq, TimePoint now);
  // Drops acknowledged entries and those sent `kExpiry` ago or earlier.
  void expire(TimePoint now);
  BackPressure back_pressure() const;
  std::uint64_t byte_limit() const;

  std::size_t size() const { return frames_.size(); }
  std::uint64_t unacked_bytes() const;
  std::uint64_t max_acked_seq() const { return max_acked_seq_; }
  double ack_rate() const { return ack_rate_; }

 private:
  std::deque<InFlightFrame> frames_;
  bool any_sent_ = false;
  std::uint64_t highest_sent_ = 0;
  std::uint64_t max_acked_seq_ = 0;
  std::uint64_t acked_bytes_ = 0;
  TimePoint rate_window_start_;
  double ack_rate_ = 0.0;  // bytes per second; 0 until the first window closes
};

// Screen messages of this many bytes or more are replaced by a smaller whole picture.
inline constexpr std::size_t kOversizeLimit = 345'905;

struct OversizeReplacement {
  Bytes message;             // HVF2
  std::uint8_t quality = 0;  // the quality it was encoded with, also its quality byte
};

// Re-encodes the whole picture 15 quality steps lower each time, down to the encoder's
// lowest quality (25), which is taken whatever its size. When the replacement is of
// lower quality than asked, every tile is marked for refinement so that a still screen
// is brought back to full quality. An encoding failure is returned (the caller then
// sends the original message).
std::expected<OversizeReplacement, std::string> replace_oversized_frame(
    TileDiffer& differ, const BgraFrame& frame, std::uint8_t request_quality,
    std::uint64_t capture_time);

}  // namespace hv::screen_capture
