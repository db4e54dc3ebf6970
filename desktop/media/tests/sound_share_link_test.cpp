// Both sound threads of a hosted session over a scripted capture, to the operator over
// a real loopback link: what is sent, what is held back, and how the threads end.
#include <gtest/gtest.h>

#include <future>

#include "desktop/media/sound_share.hpp"
#include "desktop/media/tests/sound_test_support.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::FakeSoundLoopbackSource;
using testing::eventually;
using testing::feed_tone;
using testing::kMono24k;

struct SharingRig {
  testing::SoundLink link = testing::sound_link();
  std::shared_ptr<FakeSoundLoopbackSource> source = std::make_shared<FakeSoundLoopbackSource>();
  SharedFlag stop = make_shared_flag(false), sharing = make_shared_flag(true),
             verified = make_shared_flag(true);

  SoundSharing start(std::chrono::milliseconds restart_pause = 10ms) {
    return start_sound_sharing({.channel = link.host,
                                .signaling = link.signaling,
                                .stop = stop,
                                .sharing = sharing,
                                .verified = verified,
                                .source = source,
                                .restart_pause = restart_pause});
  }
};

TEST(SoundShareThreads, ToneReachesOperatorOnlyOnceVerified) {
  SharingRig rig;
  auto feed = rig.source->add_setup(kMono24k);
  rig.verified->store(false);
  SoundSharing sharing = rig.start();
  ASSERT_TRUE(sharing.started());

  // While the unattended session waits for its credentials nothing leaves.
  feed_tone(*feed, 5);
  ASSERT_TRUE(eventually([&] { return feed->waiting() == 0; }));
  EXPECT_TRUE(testing::receive_sound(rig.link, 1, 300ms).empty());

  rig.verified->store(true);
  feed_tone(*feed, 10, 5);
  const auto got = testing::receive_sound(rig.link, 10, 5s);
  ASSERT_EQ(got.size(), 10u);
  std::vector<std::int16_t> samples;
  for (const auto& m : got) {
    const auto d = testing_support::decode_hva1(m);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rate, 24000u);
    samples.insert(samples.end(), d->channels[0].begin(), d->channels[0].end());
  }
  const double frequency = testing_support::tone_frequency(samples, 24000);
  EXPECT_NEAR(frequency, 440, 4.4);
  EXPECT_GT(testing_support::tone_snr_db(samples, 24000, frequency), 20);
}

TEST(SoundShareThreads, WithoutLinkNothingIsSentAndStopEndsBoth) {
  SharingRig rig;
  rig.link.host->bridge->clear_relay_link();  // envelopes only
  auto feed = rig.source->add_setup(kMono24k);
  SoundSharing sharing = rig.start();
  feed_tone(*feed, 5);
  ASSERT_TRUE(eventually([&] { return feed->waiting() == 0; }));
  EXPECT_TRUE(testing::receive_sound(rig.link, 1, 300ms).empty());

  // The session's stop flag alone ends both threads; the owner then joins at once.
  rig.stop->store(true);
  auto joined = std::async(
      std::launch::async, [s = std::move(sharing)]() mutable { SoundSharing gone = std::move(s); });
  EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
}

TEST(SoundShareThreads, OwnerEndsThreadsWithoutStopFlag) {
  SharingRig rig;
  rig.source->add_failing_setup("no sink");  // then pauses for its restart
  auto joined = std::async(std::launch::async, [&] {
    SoundSharing sharing = rig.start(std::chrono::minutes(10));
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(rig.stop->load());
}

}  // namespace
}  // namespace hv::desktop
