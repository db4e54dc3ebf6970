#pragma once
// IMA ADPCM (4 bits per sample) sound chunks in HVA1 messages:
//   "HVA1", rate u32, channels u8, 0, samples per channel K u16, then per channel
//   first sample i16, step index u8, 0, and ⌈K/2⌉ bytes of codes (low nibble first).
#include <cstdint>
#include <span>
#include <vector>

namespace hv::screen_capture {

struct AdpcmChannelState {
  std::int32_t predictor = 0;   // [-32768, 32767]
  std::int32_t step_index = 0;  // [0, 88]; carries from chunk to chunk
};

inline constexpr std::size_t kSoundHeadSize = 12;

std::size_t sound_chunk_size(std::size_t channels, std::size_t samples_per_channel);

// `channels` holds one span of K samples per channel (one or two channels, K ≥ 1, all
// the same length, K ≤ 65535); `states` one state per channel, advanced in place.
std::vector<std::uint8_t> encode_sound_chunk(
    std::uint32_t sample_rate, std::span<const std::span<const std::int16_t>> channels,
    std::span<AdpcmChannelState> states);

// The standard tables, shared with decoders.
extern const std::int16_t kAdpcmStepTable[89];
extern const std::int8_t kAdpcmIndexTable[16];

}  // namespace hv::screen_capture
