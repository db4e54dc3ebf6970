// The PulseAudio loopback back end against a private server with null sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>

#include "platform/sound_capture.hpp"
#include "testing/command_output.hpp"
#include "testing/eventually.hpp"
#include "testing/private_pulse.hpp"
#include "testing/sound_signal.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;
using hv::desktop::testing::eventually;
using testing_support::ChildProcess;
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

// Frames drained now.
std::uint64_t drained_frames(SoundLoopback& capture) {
  std::uint64_t frames = 0;
  const auto drained = capture.drain([&](const SoundPacket& p) { frames += p.frames; });
  EXPECT_TRUE(drained) << (drained ? "" : drained.error());
  return frames;
}

// Drains 16-bit stereo frames, adding channel 0 of each to `heard` (a hole adds zeros);
// the frames drained.
std::size_t drained_channel_0(SoundLoopback& capture, std::vector<std::int16_t>& heard) {
  const std::size_t before = heard.size();
  const auto drained = capture.drain([&](const SoundPacket& p) {
    for (std::uint32_t f = 0; f < p.frames; ++f) {
      std::int16_t v = 0;
      if (!p.silent && p.data.size() >= (f + 1) * 4u) std::memcpy(&v, p.data.data() + f * 4, 2);
      heard.push_back(v);
    }
  });
  EXPECT_TRUE(drained) << (drained ? "" : drained.error());
  return heard.size() - before;
}

// A long wait on another thread; true when it ended within a few seconds after
// `meanwhile` ran. One that did not is woken, so that the test goes on.
bool long_wait_ends(SoundLoopback& capture, const std::function<void()>& meanwhile) {
  auto waited = std::async(std::launch::async, [&] { capture.wait(10min); });
  meanwhile();
  if (waited.wait_for(10s) == std::future_status::ready) return true;
  capture.wake();
  return false;
}

// Whether a wait of a second lasts its second and leaves nothing to drain.
::testing::AssertionResult quiet_for_a_second(SoundLoopback& capture) {
  const auto begun = std::chrono::steady_clock::now();
  capture.wait(1s);
  const auto waited = std::chrono::steady_clock::now() - begun;
  if (waited < 1s) {
    return ::testing::AssertionFailure()
           << "the wait ended after "
           << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
  if (const auto frames = drained_frames(capture); frames != 0) {
    return ::testing::AssertionFailure() << frames << " frames were recorded";
  }
  return ::testing::AssertionSuccess();
}

// A prime frequency: no stretch of the tone's samples repeats within a second.
constexpr double kToneHz = 997;

// Whether a sample of the tone below stands out from silence.
bool loud(std::int16_t v) { return std::abs(int{v}) > 1000; }

// Channel 0 of the tone that play_tone plays for `seconds`.
std::vector<std::int16_t> tone_channel_0(double seconds) {
  const auto bytes = testing_support::tone_s16le(kToneHz, 0.5, 44100, 2, seconds);
  std::vector<std::int16_t> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) std::memcpy(&samples[i], &bytes[i * 4], 2);
  return samples;
}

// Plays a 1 kHz tone of `seconds` (44.1 kHz, 16-bit stereo) into `sink`.
ChildProcess play_tone(const PrivatePulse& pulse, const std::string& sink, double seconds) {
  const auto file = pulse.folder() / ("tone-" + sink + ".raw");
  write_bytes(file, testing_support::tone_s16le(kToneHz, 0.5, 44100, 2, seconds));
  return pulse.play(file, {"", "s16le", 44100, 2}, sink);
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

TEST(PulseLoopback, CaptureAsksTheSinkForAShortLatency) {
  // Left to a player that asks for seconds (as the test player does), the sink renders
  // seconds at once, which come late and overflow what the server keeps for the capture;
  // the capture asks it for about one chunk's latency instead, already while it waits
  // for something to play, and sound comes.
  PrivatePulse pulse({{"speakers", "s16le", 44100, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto capture = open_on(pulse);
  ASSERT_TRUE(capture);
  const auto idle_latency = configured_sink_latency_usec(pulse);
  ASSERT_TRUE(idle_latency) << "pactl reported no sink latency";
  EXPECT_LE(*idle_latency, 100'000);

  auto player = play_tone(pulse, "speakers", 3);
  ASSERT_TRUE(player.started());
  std::uint64_t frames = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (frames == 0 && std::chrono::steady_clock::now() < give_up) {
    capture->wait(300ms);
    frames += drained_frames(*capture);
  }
  EXPECT_GT(frames, 0u);
  const auto playing_latency = configured_sink_latency_usec(pulse);
  ASSERT_TRUE(playing_latency) << "pactl reported no sink latency";
  EXPECT_LE(*playing_latency, 100'000);
}

// How much of a sound's start the capture may lose: 250 ms. The uncork reaches the server
// about two round trips after the player's stream is announced, and the sink renders one
// 40 ms chunk at a time. Pinned to 2 cores the capture came in 40 ms into the tone as a
// rule; beside 4 busy loops at most 60 ms (50 runs), beside 8 at most 50 ms (30 runs),
// beside 10 at most 80 ms (25 runs), beside 16 at most 113 ms in 39 of 40 runs. The bound
// leaves twice to three times that; an uncork held back 800 ms fails it.
constexpr std::size_t kMostLostFrames = 44100 / 4;

TEST(PulseLoopback, AWaitEndsForSoundOrAWakeUp) {
  PrivatePulse pulse({{"speakers", "s16le", 44100, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto capture = open_on(pulse);
  ASSERT_TRUE(capture);

  // Nothing plays: the capture records nothing, so a wait ends by its limit or a wake-up
  // alone.
  EXPECT_TRUE(quiet_for_a_second(*capture));
  EXPECT_TRUE(long_wait_ends(*capture, [&] { capture->wake(); }));
  EXPECT_EQ(drained_frames(*capture), 0u);

  // A player's sound ends a wait, and the capture holds it exactly, without a gap, from
  // where it came in to the end. What the sink played before the capture's uncork reached
  // the server is not recorded (see the back end): the tone's first moments, at most
  // kMostLostFrames of them. The tone's last moment is left out: the player leaves once
  // its sound is in the sink, and the server drops what the sink had not played by then
  // (about the sink's latency), whoever records.
  ChildProcess player;
  EXPECT_TRUE(long_wait_ends(*capture, [&] { player = play_tone(pulse, "speakers", 1); }));
  ASSERT_TRUE(player.started());
  std::vector<std::int16_t> heard;
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  bool ended = false;
  while (std::chrono::steady_clock::now() < give_up) {
    capture->wait(300ms);
    // Looked at before the drain, so that what the player played last is in it.
    if (!ended) ended = player.wait(0ms).has_value();
    const auto more = drained_channel_0(*capture, heard);
    if (ended && more == 0) break;
  }
  ASSERT_TRUE(ended) << "the player did not end";
  auto tone = tone_channel_0(1);
  tone.resize(tone.size() - 44100 / 10);
  const auto first = std::ranges::find_if(heard, loud);
  ASSERT_NE(first, heard.end()) << "no tone was heard";
  // Where the capture came in: the one place of the tone (its frequency repeats no stretch
  // within the second) that these samples begin.
  constexpr std::ptrdiff_t kMark = 32;
  ASSERT_GE(heard.end() - first, kMark) << "too little of the tone was heard";
  const auto found = std::ranges::search(tone, std::span(first, first + kMark));
  ASSERT_FALSE(found.empty()) << "what was heard is not the tone";
  const auto came_in = static_cast<std::size_t>(found.begin() - tone.begin());
  EXPECT_LE(came_in, kMostLostFrames)
      << "the capture came in " << came_in * 1000 / 44100 << " ms into the tone";
  const auto rest = tone.size() - came_in;
  const auto from = static_cast<std::size_t>(first - heard.begin());
  ASSERT_GE(heard.size(), from + rest) << "the tone's end was not heard";
  EXPECT_TRUE(
      std::ranges::equal(std::span(heard).subspan(from, rest), std::span(tone).subspan(came_in)))
      << "the tone was not heard whole from its frame " << came_in << " on";
}

TEST(PulseLoopback, RecordsWhileAStreamPlaysToItsSinkOnly) {
  PrivatePulse pulse({{"speakers", "s16le", 44100, 2}, {"headset", "s16le", 44100, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto capture = open_on(pulse);
  ASSERT_TRUE(capture);

  // A stream that plays to another sink leaves the capture idle.
  auto player = play_tone(pulse, "headset", 30);
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(eventually([&] { return !pulse.playing_to("headset").empty(); }, 10s));
  EXPECT_TRUE(quiet_for_a_second(*capture));

  // Moved to the captured sink, its sound ends a wait.
  EXPECT_TRUE(long_wait_ends(*capture, [&] {
    EXPECT_EQ(
        pulse.tool({"pactl", "move-sink-input", pulse.playing_to("headset").at(0), "speakers"}), 0);
  }));
  std::vector<std::int16_t> heard;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::ranges::none_of(heard, loud) && std::chrono::steady_clock::now() < give_up) {
    capture->wait(300ms);
    drained_channel_0(*capture, heard);
  }
  EXPECT_TRUE(std::ranges::any_of(heard, loud));

  // Once it is gone the capture is idle again, after what it played last.
  player.stop();
  ASSERT_TRUE(eventually(
      [&] {
        capture->wait(300ms);
        return drained_frames(*capture) == 0;
      },
      10s));
  EXPECT_TRUE(quiet_for_a_second(*capture));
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
