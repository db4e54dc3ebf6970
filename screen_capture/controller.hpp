#pragma once
// Adaptive state of the host stream: JPEG quality, capture scale and frame rate, moved by
// the operator's feedback and by the host's own timing of each frame round. Owned and
// used by the stream thread only.
#include <cstdint>

#include "screen_capture/capture_settings.hpp"
#include "screen_capture/stream_messages.hpp"

namespace hv::screen_capture {

struct StreamController {
  double encode_ms_avg = 60.0;
  double send_ms_avg = 0.0;
  double latency_ms = 150.0;
  std::uint32_t fps_cap = 30;
  std::uint32_t target_fps = 30;
  std::uint32_t tiles_since_full = 0;
  std::uint8_t quality = 70;
  std::uint8_t scale_pct = 100;
  bool fps_auto = true;
  bool congested = false;
  // Milliseconds of frame rounds in which refinements of reduced tiles wait: set when the
  // operator's feedback tells of pictures queued before its page, which would merge a
  // refinement away under the next change; counted down by the rounds' intervals, so that
  // a page that gets no more pictures (and so sends no more feedback) is refined all the same.
  std::uint64_t refinement_hold_ms = 0;

  static constexpr std::uint8_t kMinQuality = 40;
  static constexpr std::uint8_t kMaxQuality = 82;
  static constexpr std::uint8_t kMinScale = 70;
  static constexpr std::uint64_t kRefinementHoldMs = 1000;

  // Uses only latencyMs and backlog.
  void on_stream_feedback(const StreamFeedback& feedback);
  // Whether a round without a change sends the refinements that are due.
  bool refinements_wanted() const { return refinement_hold_ms == 0; }
  // One frame round's timing in whole ms; 0 and 0 for rounds without a frame.
  void on_encode_timing(std::uint64_t frame_ms, std::uint64_t send_ms, std::uint64_t interval_ms);
  // Frame rate of the next round: adaptive when `fps_auto`, else the fixed rate of `fps`
  // (15, 30 or 60; 30 for automatic).
  std::uint32_t effective_fps(CaptureFps fps) const;
  std::uint32_t effective_fps(const CaptureSettings& settings) const {
    return effective_fps(settings.fps);
  }
  // One step down after an oversized message.
  void degrade_quality();
};

}  // namespace hv::screen_capture
