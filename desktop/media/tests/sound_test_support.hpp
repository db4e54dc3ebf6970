#pragma once
// Sound tests' support: tone chunks for a scripted capture, a bounded wait, and the
// session link: the host's and the operator's channel handles over a real direct link
// on loopback, sharing one key, with the operator's side of the receive thread reduced
// to what sound needs (take HVA1 messages off the link).
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/message_tags.hpp"
#include "platform/fake/fake_sound_loopback.hpp"
#include "testing/channel_pair.hpp"
#include "testing/eventually.hpp"
#include "testing/hva1_decoder.hpp"
#include "testing/sound_signal.hpp"

namespace hv::desktop::testing {

// 24 kHz mono, 16 bits: one sample per output sample, chunks of 960.
inline constexpr platform::SoundMixFormat kMono24k{platform::SoundSampleKind::SignedInteger, 16, 1,
                                                   24000, 2};

// `chunks` 40 ms chunks of a loud 440 Hz tone for `kMono24k`, continuing a tone of which
// `offset_chunks` chunks were fed before.
inline void feed_tone(platform::FakeSoundFeed& feed, std::size_t chunks,
                      std::size_t offset_chunks = 0) {
  auto all = testing_support::tone_s16le(440, 0.5, 24000, 1, 0.04 * double(chunks + offset_chunks));
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(offset_chunks * 960 * 2));
  feed.push(std::move(all), static_cast<std::uint32_t>(chunks * 960));
}

using SoundLink = ChannelPair;

inline SoundLink sound_link() { return channel_pair("5d0c8e4a-1b2c-4d3e-9f40-a1b2c3d4e5f6"); }

// The operator's HVA1 messages that `accept` takes, until `count` arrived or `limit`
// passed.
template <class Accept>
std::vector<Bytes> receive_sound(SoundLink& s, std::size_t count, Accept accept,
                                 std::chrono::milliseconds limit) {
  std::vector<Bytes> out;
  std::uint64_t last = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    for (auto& [seq, m] : channel_receive(*s.viewer, *s.signaling, Role::Client, last)) {
      last = std::max(last, seq);
      if (out.size() < count && core::starts_with_tag(m, core::tags::kSoundChunk) && accept(m)) {
        out.push_back(std::move(m));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return out;
}

// The operator's HVA1 messages, until `count` arrived or `limit` passed.
inline std::vector<Bytes> receive_sound(SoundLink& s, std::size_t count,
                                        std::chrono::milliseconds limit) {
  return receive_sound(
      s, count, [](const Bytes&) { return true; }, limit);
}

}  // namespace hv::desktop::testing
