// The PulseAudio loopback back end against a private server with null sinks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>

#include "platform/sound_capture.hpp"
#include "testing/command_output.hpp"
#include "testing/private_pulse.hpp"
#include "testing/sound_signal.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::NullSink;
using testing_support::PrivatePulse;

void write_bytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::unique_ptr<SoundLoopback> open_on(const PrivatePulse& pulse) {
  auto opened = make_pulse_loopback_source(pulse.server())->open();
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  return opened ? std::move(*opened) : nullptr;
}

// Drains (bounded) until a drain fails; its reason.
std::optional<std::string> first_failure(SoundLoopback& capture) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (auto d = capture.drain([](const SoundPacket&) {}); !d) return d.error();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(PulseLoopback, MixFormatOfTheDefaultSink) {
  struct Case {
    NullSink sink;
    SoundMixFormat expected;
  } cases[] = {
      {{"cd", "s16le", 44100, 2}, {SoundSampleKind::SignedInteger, 16, 2, 44100, 4}},
      {{"studio", "s24le", 48000, 2}, {SoundSampleKind::SignedInteger, 24, 2, 48000, 6}},
      {{"wide", "s32le", 16000, 1}, {SoundSampleKind::SignedInteger, 32, 1, 16000, 4}},
      {{"surround", "float32le", 96000, 6}, {SoundSampleKind::Float, 32, 6, 96000, 24}},
      // Formats read only after the server converts them: 32-bit float.
      {{"old", "u8", 22050, 1}, {SoundSampleKind::Float, 32, 1, 22050, 4}},
      {{"padded", "s24-32le", 48000, 2}, {SoundSampleKind::Float, 32, 2, 48000, 8}},
  };
  std::vector<NullSink> sinks;
  for (const auto& c : cases) sinks.push_back(c.sink);
  PrivatePulse pulse(sinks);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink.name);
    ASSERT_EQ(pulse.tool({"pactl", "set-default-sink", c.sink.name}), 0);
    auto capture = open_on(pulse);
    ASSERT_TRUE(capture);
    const SoundMixFormat f = capture->mix_format();
    EXPECT_EQ(f.kind, c.expected.kind);
    EXPECT_EQ(f.bits_per_sample, c.expected.bits_per_sample);
    EXPECT_EQ(f.channels, c.expected.channels);
    EXPECT_EQ(f.rate, c.expected.rate);
    EXPECT_EQ(f.block_align, c.expected.block_align);
  }
}

TEST(PulseLoopback, CapturesWhatThePlayerPlaysAndNoticesANewDefault) {
  PrivatePulse pulse({{"first", "s16le", 44100, 2}, {"second", "float32le", 48000, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto capture = open_on(pulse);
  ASSERT_TRUE(capture);

  const NullSink played{"", "s16le", 44100, 2};
  write_bytes(pulse.folder() / "tone.raw", testing_support::tone_s16le(1000, 0.5, 44100, 2, 3));
  auto player = pulse.play(pulse.folder() / "tone.raw", played, "first");
  ASSERT_TRUE(player.started());

  // Frames arrive whole, and the tone is in them.
  std::size_t frames = 0;
  std::int32_t peak = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (peak < 8000 && std::chrono::steady_clock::now() < end) {
    auto drained = capture->drain([&](const SoundPacket& p) {
      frames += p.frames;
      if (p.silent) return;
      EXPECT_EQ(p.data.size(), std::size_t{p.frames} * 4);
      for (std::size_t i = 0; i + 1 < p.data.size(); i += 2) {
        std::int16_t v;
        std::memcpy(&v, p.data.data() + i, 2);
        peak = std::max(peak, std::abs(std::int32_t{v}));
      }
    });
    ASSERT_TRUE(drained) << drained.error();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(frames, 0u);
  EXPECT_GE(peak, 8000);

  // A new default sink ends this set-up; the next opens on the new one.
  ASSERT_EQ(pulse.tool({"pactl", "set-default-sink", "second"}), 0);
  ASSERT_TRUE(first_failure(*capture).has_value());
  capture.reset();
  auto next = open_on(pulse);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->mix_format().rate, 48000u);
  EXPECT_EQ(next->mix_format().kind, SoundSampleKind::Float);
}

// The configured latency of the server's only sink, in microseconds, as pactl reports it.
std::optional<long> configured_sink_latency_usec(const PrivatePulse& pulse) {
  const std::string listing =
      hv::testing::command_output("LC_ALL=C pactl --server=" + pulse.server() + " list sinks");
  std::smatch m;
  static const std::regex configured("configured ([0-9]+) usec");
  if (!std::regex_search(listing, m, configured)) return std::nullopt;
  return std::stol(m[1].str());
}

TEST(PulseLoopback, CaptureAsksASinkNothingElsePacesForAShortLatency) {
  // Nothing plays: the sink's pace is the capture's alone. Left alone, such a sink renders
  // seconds at once, which come late and overflow what the server keeps for the capture;
  // the capture asks it for about one chunk's latency instead, and sound comes.
  PrivatePulse pulse({{"idle", "s16le", 48000, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto capture = open_on(pulse);
  ASSERT_TRUE(capture);
  const auto latency = configured_sink_latency_usec(pulse);
  ASSERT_TRUE(latency) << "pactl reported no sink latency";
  EXPECT_LE(*latency, 100'000);

  std::uint64_t frames = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (frames == 0 && std::chrono::steady_clock::now() < give_up) {
    auto drained = capture->drain([&](const SoundPacket& p) { frames += p.frames; });
    ASSERT_TRUE(drained) << drained.error();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(frames, 0u);
}

TEST(PulseLoopback, AWaitEndsForSoundOrAWakeUp) {
  PrivatePulse pulse({{"idle", "s16le", 48000, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto capture = open_on(pulse);
  ASSERT_TRUE(capture);
  const auto drained_frames = [&] {
    std::uint64_t frames = 0;
    EXPECT_TRUE(capture->drain([&](const SoundPacket& p) { frames += p.frames; }));
    return frames;
  };
  // A long wait on another thread; true when it ended within a few seconds. One that did
  // not is woken, so that the test goes on.
  const auto long_wait_ends = [&](const std::function<void()>& meanwhile) {
    auto waited = std::async(std::launch::async, [&] { capture->wait(10min); });
    meanwhile();
    if (waited.wait_for(10s) == std::future_status::ready) return true;
    capture->wake();
    return false;
  };

  // A suspended sink sends nothing: once what it sent before is taken, a wait ends by its
  // limit or a wake-up alone.
  ASSERT_EQ(pulse.tool({"pactl", "suspend-sink", "idle", "1"}), 0);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  do {
    capture->wait(300ms);
  } while (drained_frames() != 0 && std::chrono::steady_clock::now() < give_up);
  ASSERT_EQ(drained_frames(), 0u) << "the suspended sink still sends";
  const auto begun = std::chrono::steady_clock::now();
  capture->wait(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
  EXPECT_TRUE(long_wait_ends([&] { capture->wake(); }));
  EXPECT_EQ(drained_frames(), 0u);

  // Its sound, once it runs again, ends a wait.
  EXPECT_TRUE(long_wait_ends([&] {
    ASSERT_EQ(pulse.tool({"pactl", "suspend-sink", "idle", "0"}), 0);
  }));
  EXPECT_GT(drained_frames(), 0u);
}

TEST(PulseLoopback, ServerGoneFailsDrainAndOpen) {
  auto pulse = std::make_unique<PrivatePulse>();
  ASSERT_TRUE(pulse->ok()) << pulse->error();
  const std::string server = pulse->server();
  auto capture = open_on(*pulse);
  ASSERT_TRUE(capture);
  pulse.reset();  // the server stops

  EXPECT_TRUE(first_failure(*capture).has_value());
  auto reopened = make_pulse_loopback_source(server)->open();
  ASSERT_FALSE(reopened);
  EXPECT_FALSE(reopened.error().empty());
}

}  // namespace
}  // namespace hv::platform
