// Sound sharing on a private PulseAudio server: a tone played into the default sink
// comes out of the capture as HVA1 messages of the expected rate and size that decode to
// the same tone, follows a change of the default sink, and reaches the operator over a
// loopback link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "desktop/media/sound_share.hpp"
#include "desktop/media/tests/sound_test_support.hpp"
#include "testing/private_pulse.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using screen_capture::SoundChunkChannel;
using testing::eventually;
using testing_support::PrivatePulse;

constexpr double kTone = 1000;

// A steady 1 kHz tone of `seconds`, written where pacat reads it.
std::filesystem::path tone_file(const PrivatePulse& pulse, double seconds) {
  const auto path = pulse.folder() / "tone.raw";
  const auto bytes = testing_support::tone_s16le(kTone, 0.5, 44100, 2, seconds);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Takes the messages from the first that carries the tone on: what the capture sent
// before the player's sound reached it is left out.
class FromTheTone {
 public:
  bool operator()(const Bytes& message) {
    if (!heard_) {
      const auto d = testing_support::decode_hva1(message);
      heard_ = d && std::ranges::any_of(d->channels[0],
                                        [](std::int16_t v) { return std::abs(int{v}) > 1000; });
    }
    return heard_;
  }

 private:
  bool heard_ = false;
};

// The tone in a run of consecutive messages taken from its arrival (FromTheTone): rate,
// size and channels as the sink's rate gives them, the frequency within 1 %, and a
// signal-to-noise ratio above 20 dB. The first message holds the tone's start and is
// left out; the run is far shorter than the tone, so it never holds its end.
void expect_tone(const std::vector<Bytes>& messages, std::uint32_t rate, std::size_t k) {
  ASSERT_GE(messages.size(), 8u);
  std::vector<std::int16_t> channels[2];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto d = testing_support::decode_hva1(messages[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rate, rate);
    EXPECT_EQ(d->samples_per_channel, k);
    ASSERT_EQ(d->channels.size(), 2u);
    if (i == 0) continue;
    for (int c = 0; c < 2; ++c) {
      channels[c].insert(channels[c].end(), d->channels[c].begin(), d->channels[c].end());
    }
  }
  for (const auto& samples : channels) {
    const double frequency = testing_support::tone_frequency(samples, rate);
    EXPECT_NEAR(frequency, kTone, kTone * 0.01);
    EXPECT_GT(testing_support::tone_snr_db(samples, rate, frequency), 20.0);
  }
}

// The capture thread alone, on the private server, filling a channel the test empties.
struct PulseCapture {
  PrivatePulse& pulse;
  std::atomic<bool> stop{false}, sharing{true}, verified{true};
  std::shared_ptr<SoundChunkChannel> chunks = std::make_shared<SoundChunkChannel>();
  std::shared_ptr<platform::SoundLoopbackSource> source =
      platform::make_pulse_loopback_source(pulse.server());
  std::future<void> done = std::async(std::launch::async, [this] {
    run_audio_loopback({.source = *source,
                        .stop = stop,
                        .sharing = sharing,
                        .verified = verified,
                        .sender = screen_capture::SoundChunkSender(chunks),
                        .restart_pause = 50ms});
  });

  // Messages until `count` came, `accept` says stop, or `limit` passed.
  template <class Accept>
  std::vector<Bytes> collect(std::size_t count, Accept accept, std::chrono::milliseconds limit) {
    std::vector<Bytes> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      auto m = chunks->receive(20ms);
      if (!m) continue;
      if (!accept(*m)) continue;
      out.push_back(std::move(*m));
    }
    return out;
  }

  ~PulseCapture() {
    stop = true;
    done.wait();
  }
};

TEST(SoundSharePulse, ToneInTheSinkBecomesHva1) {
  PrivatePulse pulse({{"speakers", "s16le", 44100, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  PulseCapture capture{pulse};
  ASSERT_TRUE(eventually([&] { return pulse.recording_from("speakers"); }, 10s));
  auto player = pulse.play(tone_file(pulse, 4), {"", "s16le", 44100, 2}, "speakers");
  ASSERT_TRUE(player.started());
  expect_tone(capture.collect(20, FromTheTone{}, 10s), 22050, 882);
}

TEST(SoundSharePulse, FollowsANewDefaultSink) {
  PrivatePulse pulse({{"speakers", "s16le", 44100, 2}, {"headset", "float32le", 48000, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  PulseCapture capture{pulse};
  ASSERT_TRUE(eventually([&] { return pulse.recording_from("speakers"); }, 10s));
  ASSERT_EQ(pulse.tool({"pactl", "set-default-sink", "headset"}), 0);
  // The capture moved to the new sink before its sound starts.
  ASSERT_TRUE(eventually([&] { return pulse.recording_from("headset"); }, 15s));
  auto player = pulse.play(tone_file(pulse, 4), {"", "s16le", 44100, 2}, "headset");
  ASSERT_TRUE(player.started());
  expect_tone(capture.collect(20, FromTheTone{}, 10s), 24000, 960);
}

TEST(SoundSharePulse, OperatorDecodesTheHostsTone) {
  PrivatePulse pulse({{"speakers", "s16le", 44100, 2}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto link = testing::sound_link();
  auto stop = make_shared_flag(false);
  SoundSharing sharing =
      start_sound_sharing({.channel = link.host,
                           .signaling = link.signaling,
                           .stop = stop,
                           .sharing = make_shared_flag(true),
                           .verified = make_shared_flag(true),
                           .source = platform::make_pulse_loopback_source(pulse.server())});
  ASSERT_TRUE(eventually([&] { return pulse.recording_from("speakers"); }, 10s));
  auto player = pulse.play(tone_file(pulse, 4), {"", "s16le", 44100, 2}, "speakers");
  ASSERT_TRUE(player.started());
  expect_tone(testing::receive_sound(link, 20, FromTheTone{}, 10s), 22050, 882);
  stop->store(true);
}

}  // namespace
}  // namespace hv::desktop
