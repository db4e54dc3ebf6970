/*
 * Checks how the operator's textual choice of resolution, frame rate and monitor becomes capture
 * settings, and how those settings are kept and announced. The first test feeds a table of texts
 * to the conversion alone. The second passes choices through a test application and reads the
 * result in three places: the returned state, the stored settings and the last event.
 */
#include "desktop/commands/stream_commands.hpp"

#include <gtest/gtest.h>

#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

namespace sc = screen_capture;

// Resolution texts are matched exactly, so "720P" falls back to Automatic, while the monitor text
// is trimmed and compared without case: " 2 " gives "2" and "PRIMARY" gives "primary". A monitor
// that is neither a plain number nor a known word, such as "2a" or "-1", becomes "primary".
TEST(CaptureChoice, UnknownTextsFallBack) {
  struct Case {
    const char* resolution;
    const char* fps;
    std::optional<std::string> monitor;
    sc::CaptureResolution want_resolution;
    sc::CaptureFps want_fps;
    const char* want_monitor;
  } cases[] = {
      {"720p", "15", " 2 ", sc::CaptureResolution::P720, sc::CaptureFps::F15, "2"},
      {"1080p", "30", "PRIMARY", sc::CaptureResolution::P1080, sc::CaptureFps::F30, "primary"},
      {"720P", "60", "All", sc::CaptureResolution::Automatic, sc::CaptureFps::F60, "all"},
      {"720", "25", "left", sc::CaptureResolution::Automatic, sc::CaptureFps::Automatic, "primary"},
      {"", "", "2a", sc::CaptureResolution::Automatic, sc::CaptureFps::Automatic, "primary"},
      {"automatic", "automatic", std::nullopt, sc::CaptureResolution::Automatic,
       sc::CaptureFps::Automatic, "primary"},
      {"1080p", "30", "\t ", sc::CaptureResolution::P1080, sc::CaptureFps::F30, "primary"},
      {"1080p", "30", "-1", sc::CaptureResolution::P1080, sc::CaptureFps::F30, "primary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.resolution) + "/" + c.fps + "/" + c.monitor.value_or("(none)"));
    const auto s = capture_settings_from_choice({c.resolution, c.fps, c.monitor});
    EXPECT_EQ(s.resolution, c.want_resolution);
    EXPECT_EQ(s.fps, c.want_fps);
    EXPECT_EQ(s.monitor, c.want_monitor);
    // The choice carries neither quality nor scale, so every row expects the same two values.
    EXPECT_EQ(s.quality, 55);
    EXPECT_EQ(s.scale_percent, 100);
  }
}

TEST(SetCaptureSettings, StoresAndShowsTheChoiceWithoutASession) {
  testing::TestApp t;
  auto state = set_capture_settings(t.handle(), {"1080p", "30", "1"});
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->capture_resolution, "1080p");
  EXPECT_EQ(state->capture_fps, "30");
  EXPECT_EQ(state->capture_monitor, "1");
  const auto stored = **t.s().session.capture_settings->lock();
  EXPECT_EQ(stored.monitor, "1");
  EXPECT_EQ(stored.quality, 55);
  const auto events = t.events->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "viewer-status");
  EXPECT_NE(events.back().payload.find("\"captureResolution\":\"1080p\""), std::string::npos);

  // Without an operator part the settings are still stored, and the lock's text answers.
  testing::TestApp host_only(core::AppKind::Client);
  // The error comes back although the settings have changed, so a caller must not read a failure
  // as "nothing was stored".
  auto refused = set_capture_settings(host_only.handle(), {"720p", "15", "all"});
  ASSERT_FALSE(refused);
  EXPECT_EQ((*host_only.s().session.capture_settings->lock())->monitor, "all");
}

}  // namespace
}  // namespace hv::desktop
