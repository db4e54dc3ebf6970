#pragma once
// Test helper: an HVA1 decoder written apart from the encoder, as the operator's front
// end decodes (start from each block's first sample and step index, decode all K codes).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "screen_capture/adpcm.hpp"

namespace hv::testing_support {

struct DecodedSound {
  std::uint32_t rate = 0;
  std::size_t samples_per_channel = 0;
  std::vector<int> start_index;
  std::vector<std::vector<std::int16_t>> channels;
};

// Decodes one HVA1 message; nothing when it is not a whole, well-formed one.
inline std::optional<DecodedSound> decode_hva1(std::span<const std::uint8_t> m) {
  using screen_capture::kAdpcmIndexTable;
  using screen_capture::kAdpcmStepTable;
  if (m.size() < screen_capture::kSoundHeadSize || std::memcmp(m.data(), "HVA1", 4) != 0) {
    return std::nullopt;
  }
  DecodedSound out;
  out.rate =
      (std::uint32_t{m[4]} << 24) | (std::uint32_t{m[5]} << 16) | (std::uint32_t{m[6]} << 8) | m[7];
  const std::size_t channels = m[8], k = (std::size_t{m[10]} << 8) | m[11];
  if (channels < 1 || channels > 2 || k < 1 || m[9] != 0) return std::nullopt;
  if (m.size() != screen_capture::sound_chunk_size(channels, k)) return std::nullopt;
  out.samples_per_channel = k;
  std::size_t at = screen_capture::kSoundHeadSize;
  for (std::size_t c = 0; c < channels; ++c) {
    int predictor = static_cast<std::int16_t>((m[at] << 8) | m[at + 1]);
    int index = m[at + 2];
    if (index > 88) return std::nullopt;
    out.start_index.push_back(index);
    at += 4;
    std::vector<std::int16_t> samples;
    samples.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
      const int code = (i % 2 == 0) ? (m[at + i / 2] & 0x0F) : (m[at + i / 2] >> 4);
      const int step = kAdpcmStepTable[index];
      int vpdiff = step >> 3;
      if (code & 4) vpdiff += step;
      if (code & 2) vpdiff += step >> 1;
      if (code & 1) vpdiff += step >> 2;
      predictor = std::clamp(code & 8 ? predictor - vpdiff : predictor + vpdiff, -32768, 32767);
      index = std::clamp(index + kAdpcmIndexTable[code], 0, 88);
      samples.push_back(static_cast<std::int16_t>(predictor));
    }
    at += (k + 1) / 2;
    out.channels.push_back(std::move(samples));
  }
  return out;
}

}  // namespace hv::testing_support
