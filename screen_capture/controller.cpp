/*
 * Steers picture quality, scale and frame rate from two sides. The operator's feedback moves
 * quality, scale and target_fps by smoothed latency and backlog, while the host's own round
 * timings set fps_cap and the congested flag. That flag links the two, as feedback raises nothing
 * while it is set. effective_fps then takes the lower of both rates.
 */
#include "screen_capture/controller.hpp"

#include <algorithm>
#include <cmath>

namespace hv::screen_capture {

namespace {

// x − step, stopping at 0, then raised to the floor.
std::uint8_t step_down(std::uint8_t x, int step, std::uint8_t floor) {
  // Computed as int so that a step larger than x cannot wrap round: 45 less 8 with floor 40 gives
  // 40.
  int v = std::max(0, static_cast<int>(x) - step);
  return static_cast<std::uint8_t>(std::max(v, static_cast<int>(floor)));
}

}  // namespace

void StreamController::on_stream_feedback(const StreamFeedback& f) {
  // Smoothing keeps one slow report from causing a drop: from 150, a report of 1000 gives 490,
  // still under 500; a second one gives 694 and lowers the quality.
  latency_ms = 0.6 * latency_ms + 0.4 * static_cast<double>(f.latency_ms);
  refinement_hold_ms = f.backlog > 0 ? kRefinementHoldMs : 0;
  if (f.backlog > 3 || latency_ms > 1200.0) {
    quality = step_down(quality, 8, kMinQuality);
    scale_pct = step_down(scale_pct, 10, kMinScale);
    target_fps = 10;
  } else if (latency_ms > 500.0) {
    quality = step_down(quality, 3, kMinQuality);
    target_fps = 15;
  } else if (f.backlog == 0 && latency_ms < 300.0 && !congested) {
    if (scale_pct >= 100) {
      quality = static_cast<std::uint8_t>(std::min(quality + 3, static_cast<int>(kMaxQuality)));
    } else {
      // Capping at 90 first keeps the sum within 100. Scale recovers fully before quality rises.
      scale_pct = static_cast<std::uint8_t>(std::min(scale_pct, std::uint8_t{90}) + 10);
    }
    target_fps = 30;
  }
}

void StreamController::on_encode_timing(std::uint64_t frame_ms, std::uint64_t send_ms,
                                        std::uint64_t interval_ms) {
  // Subtracts at most what is left, since the unsigned counter would otherwise wrap to a huge
  // hold.
  refinement_hold_ms -= std::min(refinement_hold_ms, interval_ms);
  encode_ms_avg = 0.7 * encode_ms_avg + 0.3 * static_cast<double>(frame_ms);
  send_ms_avg = 0.7 * send_ms_avg + 0.3 * static_cast<double>(send_ms);

  // Leaves a tenth of headroom: averages of 60 and 0 ms give 1000 / 66, so 15 frames. The inner
  // max avoids dividing by zero.
  double cap = std::floor(1000.0 / std::max(1.1 * (encode_ms_avg + send_ms_avg), 1.0));
  fps_cap = static_cast<std::uint32_t>(std::clamp(cap, 5.0, 30.0));

  if (encode_ms_avg > 250.0) scale_pct = step_down(scale_pct, 5, kMinScale);

  double interval = static_cast<double>(std::max<std::uint64_t>(interval_ms, 1));
  // Between 15% and 40% of the interval the flag keeps its value, so it does not flicker around
  // one limit.
  if (send_ms_avg > 0.4 * interval) {
    congested = true;
    if (quality > kMinQuality)
      quality = step_down(quality, 2, kMinQuality);
    else
      scale_pct = step_down(scale_pct, 5, kMinScale);
  } else if (send_ms_avg < 0.15 * interval) {
    congested = false;
  }
}

std::uint32_t StreamController::effective_fps(CaptureFps fps) const {
  if (fps_auto) return std::max(std::min(fps_cap, target_fps), 5u);
  switch (fps) {
    case CaptureFps::F15:
      return 15;
    case CaptureFps::F60:
      return 60;
    case CaptureFps::F30:
    case CaptureFps::Automatic:
      return 30;
  }
  return 30;
}

void StreamController::degrade_quality() { quality = step_down(quality, 10, kMinQuality); }

}  // namespace hv::screen_capture
