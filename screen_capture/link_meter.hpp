#pragma once
// Operator-side measurement of the session link: bit rate, round trip, the host's clock
// offset, capture-to-arrival delay and message loss, graded into LinkStats. Owned by the
// operator's receive thread; no lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "screen_capture/stream_messages.hpp"

namespace hv::screen_capture {

enum class LinkGrade : std::uint8_t { Excellent, Good, Poor };
std::string_view link_grade_name(LinkGrade grade);  // "excellent", "good", "poor"

struct LinkStats {
  std::uint32_t rtt_ms = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t frame_delay_ms = 0;
  std::uint32_t loss_pct = 0;
  LinkGrade grade = LinkGrade::Excellent;
  bool operator==(const LinkStats&) const = default;
};

// Score of the figures in `stats` (its grade is not read), and the grade of a score.
int link_score(const LinkStats& stats);
LinkGrade link_grade(int score);

struct RttSample {
  std::uint64_t rtt = 0;
  std::int64_t offset = 0;  // host clock minus operator clock, ms
};

class LinkMeter {
 public:
  static constexpr std::uint32_t kMaxMs = 10'000;
  static constexpr std::size_t kRingSize = 8;

  // The bit-rate window starts now by `clock`, which must outlive the meter.
  explicit LinkMeter(const core::Clock& clock = core::system_clock());

  void count_message(std::uint64_t seq);
  void record_bytes(std::uint64_t count);
  // One decoded HVPG; times in Unix ms. A ping time after `now` is ignored.
  void add_rtt_sample(std::uint64_t ping_time, PingKind kind, std::uint64_t host_time,
                      std::uint64_t now);
  // Delay from the host's capture to `now` through the best sample's clock offset.
  std::optional<std::uint32_t> min_rtt_sample(std::uint64_t capture_time, std::uint64_t now) const;
  void set_frame_delay(std::uint64_t ms);
  void set_fps(std::uint32_t fps) { fps_ = fps; }
  LinkStats link_quality_score() const;

  std::uint64_t received() const { return received_; }
  std::uint64_t lost() const { return lost_; }
  std::uint32_t kbps() const { return kbps_; }
  std::uint32_t rtt_ms() const { return rtt_ms_; }
  std::uint32_t frame_delay_ms() const { return frame_delay_ms_; }
  std::uint32_t fps() const { return fps_; }
  std::size_t rtt_sample_count() const { return ring_count_; }

 private:
  const core::Clock* clock_;
  bool seen_ = false;
  std::uint64_t next_seq_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t lost_ = 0;
  RttSample ring_[kRingSize]{};  // oldest at ring_head_
  std::size_t ring_head_ = 0;
  std::size_t ring_count_ = 0;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint32_t kbps_ = 0;
  std::uint32_t rtt_ms_ = 0;
  std::uint32_t frame_delay_ms_ = 0;
  std::uint32_t fps_ = 0;
};

}  // namespace hv::screen_capture
