#include "desktop/commands/stream_commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "desktop/commands/dispatcher.hpp"
#include "shell/bridge.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

namespace sc = screen_capture;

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
  auto refused = set_capture_settings(host_only.handle(), {"720p", "15", "all"});
  ASSERT_FALSE(refused);
  EXPECT_EQ((*host_only.s().session.capture_settings->lock())->monitor, "all");
}

class RecordingChannel final : public shell::BinaryChannel {
 public:
  explicit RecordingChannel(std::string window) : window_(std::move(window)) {}
  bool send(std::span<const std::uint8_t>) override { return true; }
  bool is_open() const override { return true; }
  const std::string& window() const override { return window_; }

 private:
  std::string window_;
};

class Channels final : public shell::ChannelDirectory {
 public:
  std::shared_ptr<shell::BinaryChannel> find_channel(std::string_view id,
                                                     std::string_view window) const override {
    auto it = channels.find(std::string(id));
    if (it == channels.end() || it->second->window() != window) return nullptr;
    return it->second;
  }
  std::map<std::string, std::shared_ptr<shell::BinaryChannel>> channels;
};

TEST(AttachScreenChannel, TheLastAttachedChannelOfTheCallingWindowIsKept) {
  testing::TestApp t;
  shell::CommandRegistry registry;
  register_commands(registry, t.handle());
  auto command = registry.find("attach_screen_channel");
  ASSERT_TRUE(command);
  Channels directory;
  auto first = std::make_shared<RecordingChannel>("main");
  auto second = std::make_shared<RecordingChannel>("main");
  directory.channels = {
      {"c1", first}, {"c2", second}, {"c3", std::make_shared<RecordingChannel>("chat")}};
  auto call = [&](std::string_view json) {
    auto args = core::parse_json(json);
    EXPECT_TRUE(args);
    return command->handler(shell::CommandCall("main", *args, directory));
  };
  auto slot = [&] { return **t.s().session.screen_channel.lock(); };

  EXPECT_FALSE(slot());
  ASSERT_TRUE(call(R"({"channel":"c1"})"));
  EXPECT_EQ(slot(), first);
  ASSERT_TRUE(call(R"({"channel":"c2"})"));
  EXPECT_EQ(slot(), second);
  EXPECT_EQ(first.use_count(), 2) << "the first channel is released";
  // Another window's channel, an unknown id or no id change nothing.
  for (const char* refused : {R"({"channel":"c3"})", R"({"channel":"nope"})", R"({})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(call(refused));
    EXPECT_EQ(slot(), second);
  }
}

}  // namespace
}  // namespace hv::desktop
