// The sound capture thread over a scripted capture: formats refused for good, restarts,
// the sharing and verification gates, the channel's bound, and stopping.
#include "desktop/media/sound_share.hpp"

#include <gtest/gtest.h>

#include <future>

#include "desktop/media/tests/sound_test_support.hpp"
#include "platform/fake/fake_sound_loopback.hpp"
#include "testing/hva1_decoder.hpp"
#include "testing/log_capture.hpp"
#include "testing/sound_signal.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::FakeSoundFeed;
using platform::FakeSoundLoopbackSource;
using platform::SoundMixFormat;
using platform::SoundSampleKind;
using screen_capture::SoundChunkChannel;

using testing::eventually;
using testing::feed_tone;
using testing::kMono24k;

// One capture thread over a fake source, with its flags and the channel it fills.
struct LoopbackRig {
  FakeSoundLoopbackSource source;
  // Atomics cannot be copied, so the capture thread works on these very members and the rig has to
  // outlive it.
  std::atomic<bool> stop{false}, sharing{true}, verified{true};
  std::shared_ptr<SoundChunkChannel> chunks = std::make_shared<SoundChunkChannel>();
  std::stop_source halt;
  std::future<void> done;

  void start(std::chrono::milliseconds restart_pause = 10ms) {
    done = std::async(std::launch::async, [this, restart_pause] {
      // The sender is a temporary of this call, so the channel loses its sending side when the
      // capture returns; the tests see that as finished().
      run_audio_loopback({.source = source,
                          .stop = stop,
                          .sharing = sharing,
                          .verified = verified,
                          .sender = screen_capture::SoundChunkSender(chunks),
                          .restart_pause = restart_pause,
                          .halt = halt.get_token()});
    });
  }
  // Needs start() first, since waiting on an empty future is undefined. A limit of 0ms only asks,
  // without waiting.
  bool ended(std::chrono::milliseconds limit = 5s) {
    return done.wait_for(limit) == std::future_status::ready;
  }
  // Also runs when a failed ASSERT leaves a test early. The flag is set before the wait, or a
  // capture still running would block it for good; a rig never started has no valid future to wait
  // for.
  ~LoopbackRig() {
    stop = true;
    if (done.valid()) done.wait();
  }
};

TEST(SoundShareLoopback, RefusedFormatsEndCaptureOnce) {
  struct Case {
    const char* what;
    // The values are kind, bits per sample, channels, rate and bytes per frame: 16 bits on 2
    // channels make 4 bytes.
    SoundMixFormat format;
  } cases[] = {
      {"output rate below 8000 Hz", {SoundSampleKind::SignedInteger, 16, 2, 7999, 4}},
      {"rate for which no chunk exists", {SoundSampleKind::SignedInteger, 16, 2, 40, 4}},
      {"rate 0", {SoundSampleKind::Float, 32, 2, 0, 8}},
      {"64-bit float", {SoundSampleKind::Float, 64, 2, 48000, 16}},
      {"8-bit samples", {SoundSampleKind::SignedInteger, 8, 2, 48000, 2}},
      {"another sample kind", {SoundSampleKind::Other, 16, 2, 48000, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::LogCapture logs("debug");
    LoopbackRig rig;
    rig.source.add_setup(c.format);
    rig.source.add_setup(kMono24k);  // never reached
    rig.start();
    ASSERT_TRUE(rig.ended());
    // The thread has ended, so the count is final. A second open would mean that the refusal was
    // treated like a lost stream, which restarts after a pause.
    EXPECT_EQ(rig.source.opens(), 1);
    EXPECT_TRUE(rig.chunks->finished());  // the sending side was dropped
    const auto events = logs.events("hv_desktop::audioshare::wasapi");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].find("message")->text(), "audio format not supported");
    EXPECT_EQ(events[0].find("bits")->text(), std::to_string(c.format.bits_per_sample));
  }
}

TEST(SoundShareLoopback, GatesEncodeButQueueNothing) {
  struct Case {
    bool sharing, verified;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sharing " << c.sharing << ", verified " << c.verified);
    LoopbackRig rig;
    rig.sharing = c.sharing;
    rig.verified = c.verified;
    auto feed = rig.source.add_setup(kMono24k);
    rig.start();
    feed_tone(*feed, 3);
    ASSERT_TRUE(eventually([&] { return feed->waiting() == 0; }));
    // An empty feed only says that the sound was taken; its chunks may not have reached the
    // channel yet.
    std::this_thread::sleep_for(60ms);  // a few passes
    const bool open = c.sharing && c.verified;
    EXPECT_EQ(rig.chunks->size(), open ? 3u : 0u);

    // Once both are on, chunks are queued, and the encoder went on while they were off.
    rig.sharing = rig.verified = true;
    // With both gates open from the start, three chunks are still queued, the first of them from
    // the encoder's beginning. They must go, so that the chunk read next is the one fed below.
    while (rig.chunks->receive(0ms)) {
    }
    feed_tone(*feed, 1, 3);
    std::optional<std::vector<std::uint8_t>> next;
    ASSERT_TRUE(eventually([&] { return (next = rig.chunks->receive(0ms)).has_value(); }));
    const auto decoded = testing_support::decode_hva1(*next);
    ASSERT_TRUE(decoded);
    // A fresh encoder starts at index 0, so a higher index shows that the earlier sound was
    // encoded even where none of it was queued.
    EXPECT_GT(decoded->start_index[0], 0);
  }
}

TEST(SoundShareLoopback, ChannelHoldsTwelveAndCaptureGoesOn) {
  LoopbackRig rig;
  auto feed = rig.source.add_setup(kMono24k);
  rig.start();
  feed_tone(*feed, 20);
  // All 20 chunks are taken although nobody receives, so a full channel does not hold up the
  // capture; what does not fit is lost.
  ASSERT_TRUE(eventually([&] { return feed->waiting() == 0; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rig.chunks->size(), SoundChunkChannel::kCapacity);
  EXPECT_FALSE(rig.ended(0ms));
  // Room again: the next chunk is taken.
  ASSERT_TRUE(rig.chunks->receive(0ms));
  feed_tone(*feed, 1, 20);
  // One chunk received leaves 11 of 12, and the new one fills the channel again.
  EXPECT_TRUE(eventually([&] { return rig.chunks->size() == SoundChunkChannel::kCapacity; }));
}

TEST(SoundShareLoopback, FailuresRestartWithFreshState) {
  // Declared before the rig, so it is destroyed after the rig has waited for its thread.
  testing_support::LogCapture logs("debug");
  LoopbackRig rig;
  rig.source.add_failing_setup("no default sink");
  auto first = rig.source.add_setup(kMono24k);
  auto second = rig.source.add_setup({SoundSampleKind::SignedInteger, 16, 1, 48000, 2});
  feed_tone(*first, 2);
  // The failure is set before the start, yet the two chunks fed ahead of it are still delivered.
  first->fail_with("stream lost");
  rig.start();

  std::vector<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(eventually([&] {
    while (auto m = rig.chunks->receive(0ms)) got.push_back(std::move(*m));
    // The three opens are the failing set-up, the one that loses its stream and the one that
    // stays.
    return got.size() == 2 && rig.source.opens() == 3;
  }));
  const auto carried = testing_support::decode_hva1(got[1]);
  ASSERT_TRUE(carried);
  // Within one set-up the encoder's state carries over from chunk to chunk, so the second does not
  // start at 0.
  EXPECT_GT(carried->start_index[0], 0);

  // The new set-up's first chunk starts its encoder afresh, at its own rate.
  second->push(testing_support::tone_s16le(440, 0.5, 48000, 1, 0.04), 1920);
  std::optional<std::vector<std::uint8_t>> after;
  ASSERT_TRUE(eventually([&] { return (after = rig.chunks->receive(0ms)).has_value(); }));
  const auto fresh = testing_support::decode_hva1(*after);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->start_index[0], 0);
  // The 48000 Hz input is halved for sending; the 1920 frames pushed are 0.04 s of it.
  EXPECT_EQ(fresh->rate, 24000u);

  std::vector<std::string> errors;
  for (const auto& e : logs.events("hv_desktop::audioshare")) {
    EXPECT_EQ(e.find("message")->text(), "audio loopback restart");
    errors.push_back(e.find("error")->text());
  }
  // One restart is logged for each failure, in order; the third set-up is still running and adds
  // none.
  EXPECT_EQ(errors, (std::vector<std::string>{"no default sink", "stream lost"}));
}

TEST(SoundShareLoopback, CaptureWaitsForTheDeviceNotATick) {
  LoopbackRig rig;
  auto feed = rig.source.add_setup(kMono24k);
  rig.start();
  // The capture must already be waiting, or the quiet time below would partly measure its start.
  ASSERT_TRUE(eventually([&] { return feed->visits().waits_begun >= 1; }));
  std::this_thread::sleep_for(100ms);  // ten passes of a 10 ms tick
  // Nothing came: a drain follows only a wait that ran out its limit, which is long.
  const auto idle = feed->visits();
  // Comparing the two counts, rather than expecting zero, also holds on a slow machine where a
  // wait does run out.
  EXPECT_EQ(idle.drains, idle.waits_run_out);
  EXPECT_GE(idle.shortest_limit, 500ms);

  // Sound that comes late wakes the capture, which drains it and queues its chunk.
  feed_tone(*feed, 1);
  ASSERT_TRUE(eventually([&] { return rig.chunks->size() == 1; }));
  const auto woken = feed->visits();
  // The extra drain is the one the sound caused: with no wait run out, the counts are 1 and 0.
  EXPECT_EQ(woken.drains, woken.waits_run_out + 1);
}

TEST(SoundShareLoopback, HaltEndsAWaitAtOnce) {
  struct Case {
    const char* what;
    bool capturing;
  } cases[] = {{"waiting for sound", true}, {"in a long restart pause", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackRig rig;
    std::shared_ptr<FakeSoundFeed> feed;
    // Without a set-up there is nothing to capture, so the thread goes into its restart pause.
    if (c.capturing) feed = rig.source.add_setup(kMono24k);
    // Ten minutes is far beyond the 5 s that ended() allows, so a pause that merely ran out could
    // not pass.
    rig.start(std::chrono::minutes(10));
    ASSERT_TRUE(eventually([&] { return rig.source.opens() == 1; }));
    if (feed) {
      ASSERT_TRUE(eventually([&] { return feed->visits().waits_begun >= 1; }));
    }
    // The stop flag stays false until the rig is destroyed, so the halt alone has to end the
    // thread.
    rig.halt.request_stop();
    EXPECT_TRUE(rig.ended());
    EXPECT_TRUE(rig.chunks->finished());
    // Woken, not ended by the wait's limit; and no drain after the halt.
    if (feed) {
      EXPECT_EQ(feed->visits().drains, feed->visits().waits_run_out);
    }
  }
}

TEST(SoundShareLoopback, StopEndsPassesAndRestartPauses) {
  struct Case {
    const char* what;
    bool capturing;
  } cases[] = {{"during capture passes", true}, {"during a long restart pause", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackRig rig;
    if (c.capturing) rig.source.add_setup(kMono24k);
    rig.start(std::chrono::minutes(10));
    ASSERT_TRUE(eventually([&] { return rig.source.opens() == 1; }));
    std::this_thread::sleep_for(30ms);
    // Shows that the thread was still running, so that its end below comes from the stop flag; no
    // halt is requested here.
    EXPECT_FALSE(rig.ended(0ms));
    rig.stop = true;
    EXPECT_TRUE(rig.ended());
    EXPECT_TRUE(rig.chunks->finished());
  }
}

}  // namespace
}  // namespace hv::desktop
