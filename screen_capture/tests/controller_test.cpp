/*
 * Drives the stream controller with made-up feedback and timings and checks the quality, scale and
 * frame rate it settles on. Viewer feedback and encode timings reach it by separate calls but act
 * on the same fields, and the congestion found from send times holds back the recovery that good
 * feedback would bring. The averages persist between calls, so the expected numbers depend on how
 * many calls came before.
 */
#include "screen_capture/controller.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hv::screen_capture {
namespace {

// Only latency and backlog vary; the other fields are fixed filler.
StreamFeedback feedback(std::uint32_t latency, std::uint32_t backlog) {
  return StreamFeedback{1, latency, 30, backlog, 5};
}

// The average starts at 150 and takes 40 % of a new value: 2000 gives 0.6 * 150 + 0.4 * 2000 =
// 890. High latency costs 3 quality steps; a backlog over 3 or a very high latency costs 8 steps
// and 10 points of scale, stopping at 40 and 70.
TEST(ControllerFeedback, Rules) {
  struct Case {
    const char* name;
    std::uint8_t quality, scale;
    std::uint32_t latency, backlog;
    double latency_avg;
    std::uint8_t want_quality, want_scale;
    std::uint32_t want_fps;
  } cases[] = {
      {"high latency", 70, 100, 2000, 0, 890.0, 67, 100, 15},
      {"backlog over 3", 70, 100, 0, 4, 90.0, 62, 90, 10},
      {"backlog at floors", 44, 75, 0, 9, 90.0, 40, 70, 10},
      {"very high latency", 70, 100, 3000, 1, 1290.0, 62, 90, 10},
      {"good at full scale", 80, 100, 100, 0, 130.0, 82, 100, 30},
      {"good at quality cap", 82, 100, 100, 0, 130.0, 82, 100, 30},
      {"good below full scale", 70, 70, 100, 0, 130.0, 70, 80, 30},
      {"backlog 1, moderate latency", 70, 100, 400, 1, 250.0, 70, 100, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamController s;
    s.quality = c.quality;
    s.scale_pct = c.scale;
    s.on_stream_feedback(feedback(c.latency, c.backlog));
    EXPECT_DOUBLE_EQ(s.latency_ms, c.latency_avg);
    EXPECT_EQ(s.quality, c.want_quality);
    EXPECT_EQ(s.scale_pct, c.want_scale);
    EXPECT_EQ(s.target_fps, c.want_fps);
  }
}

TEST(ControllerFeedback, RecoveryRestoresScaleBeforeQuality) {
  StreamController s;
  s.scale_pct = 70;
  // Set to the same value as the feedback, so the average stays at 100 and each round counts as
  // good. Scale climbs by 10 up to 100, and only then does quality rise by 3.
  s.latency_ms = 100;
  std::vector<std::pair<int, int>> seen;
  for (int i = 0; i < 5; ++i) {
    s.on_stream_feedback(feedback(100, 0));
    seen.emplace_back(s.scale_pct, s.quality);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{
                      {80, 70}, {90, 70}, {100, 70}, {100, 73}, {100, 76}}));
}

TEST(ControllerFeedback, RefinementsWaitWhileThePageIsBehind) {
  // Steps: a feedback with that backlog, or (when negative) that many 100 ms frame rounds.
  struct Case {
    const char* name;
    std::vector<int> steps;
    bool wanted;
  } cases[] = {
      {"from the start", {}, true},
      {"after a feedback without backlog", {0}, true},
      {"after a backlog", {1}, false},
      {"0.9 s after a backlog", {2, -9}, false},
      {"1 s after a backlog, without feedback since", {2, -10}, true},
      {"a feedback without backlog after a backlog", {4, -3, 0}, true},
      {"a backlog again restarts the count", {1, -6, 1, -6}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamController s;
    for (int step : c.steps) {
      if (step >= 0) s.on_stream_feedback(feedback(100, static_cast<std::uint32_t>(step)));
      for (int i = 0; i < -step; ++i) s.on_encode_timing(10, 1, 100);
    }
    EXPECT_EQ(s.refinements_wanted(), c.wanted);
  }
}

TEST(ControllerFeedback, CongestionBlocksRecovery) {
  StreamController s;
  s.congested = true;
  // The same feedback on an uncongested link would raise the quality to 73.
  s.on_stream_feedback(feedback(100, 0));
  EXPECT_EQ(s.quality, 70);
  EXPECT_EQ(s.target_fps, 30u);
}

TEST(ControllerTiming, SteadyFrameTimes) {
  struct Case {
    std::uint64_t frame, send;
    // 50 ms per frame would allow 20 a second, yet the cap is 18, which leaves some headroom. 300
    // ms would allow about 3, but the cap stops at 5, and very fast frames stop at 30.
    std::uint32_t cap;
  } cases[] = {{20, 5, 30}, {50, 0, 18}, {300, 0, 5}, {0, 0, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    StreamController s;
    // 100 rounds let the average forget its starting value, so the cap reflects the steady time
    // alone.
    for (int i = 0; i < 100; ++i) s.on_encode_timing(c.frame, c.send, 1000);
    EXPECT_EQ(s.fps_cap, c.cap);
  }
}

TEST(ControllerTiming, SlowFramesLowerScaleOncePastTheLimit) {
  StreamController s;
  std::vector<int> scales;
  for (int i = 0; i < 12; ++i) {
    // The average starts at 60 and takes 30 % of a new time: 0.7 * 60 + 0.3 * 300 = 132. Above 250
    // a round costs 5 points of scale, down to 70.
    s.on_encode_timing(300, 0, 1000);
    scales.push_back(s.scale_pct);
  }
  // averages 132, 182.4, 217.7, 242.4, 259.7, ...: the fifth round passes 250.
  EXPECT_EQ(scales, (std::vector<int>{100, 100, 100, 100, 95, 90, 85, 80, 75, 70, 70, 70}));
  EXPECT_EQ(s.fps_cap, 5u);
}

TEST(ControllerTiming, CongestionHysteresis) {
  StreamController s;
  struct Step {
    std::uint64_t send;
    bool congested;
    int quality;
  } steps[] = {
      {20, false, 70}, {20, false, 70}, {20, false, 70},  // 6, 10.2, 13.14: not above 13.2
      {20, true, 68},  {20, true, 66},                    // 15.2, 16.6
      {0, true, 66},   {0, true, 66},   {0, true, 66},    // 11.6, 8.2, 5.7: in between
      {0, false, 66},                                     // 4.0: below 4.95
  };
  int round = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(++round);
    s.on_encode_timing(0, st.send, 33);
    EXPECT_EQ(s.congested, st.congested);
    EXPECT_EQ(s.quality, st.quality);
  }
}

TEST(ControllerTiming, CongestionAtQualityFloorLowersScale) {
  StreamController s;
  s.quality = 40;
  // One send of 1000 ms lifts the average to 300, far above 13.2. Quality is already at its floor,
  // so the scale gives way by 5.
  s.on_encode_timing(0, 1000, 33);
  EXPECT_TRUE(s.congested);
  EXPECT_EQ(s.quality, 40);
  EXPECT_EQ(s.scale_pct, 95);
}

TEST(ControllerFps, EffectiveRate) {
  StreamController s;
  s.fps_cap = 12;
  s.target_fps = 15;
  // In automatic mode the lower of cap and target wins: 12 against 15.
  EXPECT_EQ(s.effective_fps(CaptureFps::Automatic), 12u);
  s.fps_cap = 3;  // never below 5
  EXPECT_EQ(s.effective_fps(CaptureFps::Automatic), 5u);
  // With automatic mode off the chosen rate is used and cap and target are ignored; a setting of
  // Automatic then means 30.
  s.fps_auto = false;
  EXPECT_EQ(s.effective_fps(CaptureFps::F60), 60u);
  EXPECT_EQ(s.effective_fps(CaptureFps::F15), 15u);
  EXPECT_EQ(s.effective_fps(CaptureFps::F30), 30u);
  EXPECT_EQ(s.effective_fps(CaptureFps::Automatic), 30u);

  // The settings' rate holds whatever the link measurements say.
  CaptureSettings settings = default_capture_settings();
  settings.fps = CaptureFps::F60;
  // Both values are far below 60, so a limit taken from either would show in the result.
  s.fps_cap = 5;
  s.target_fps = 10;
  EXPECT_EQ(s.effective_fps(settings), 60u);
}

TEST(ControllerFps, DegradeQuality) {
  // A call takes off 10 and stops at 40, so 45 loses only 5; a quality already below the floor,
  // such as 5, is lifted to it.
  for (auto [from, to] : {std::pair{70, 60}, {45, 40}, {40, 40}, {5, 40}}) {
    StreamController s;
    s.quality = static_cast<std::uint8_t>(from);
    s.degrade_quality();
    EXPECT_EQ(s.quality, to) << from;
  }
}

}  // namespace
}  // namespace hv::screen_capture
