/*
 * Compresses 16-bit samples to 4-bit codes, each telling how far a sample lies from a running
 * prediction. encode_sound_chunk writes the head, then takes the channels one after another and
 * passes each sample with its channel's state to encode_sample. That state moves by the coded
 * difference, not the real one, so it stays what a decoder can rebuild from the codes. The caller
 * keeps the states between chunks, so chunks must be encoded in stream order.
 */
#include "screen_capture/adpcm.hpp"

#include <algorithm>
#include <cassert>

#include "core/bytes.hpp"
#include "core/message_tags.hpp"

namespace hv::screen_capture {

const std::int16_t kAdpcmStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const std::int8_t kAdpcmIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

std::size_t sound_chunk_size(std::size_t channels, std::size_t k) {
  // Rounds up for an odd k: 2 channels of 5 samples take 12 + 2 * (4 + 3) = 26 bytes.
  return kSoundHeadSize + channels * (4 + (k + 1) / 2);
}

namespace {

inline std::uint8_t encode_sample(std::int32_t sample, AdpcmChannelState& s) {
  const std::int32_t step = kAdpcmStepTable[s.step_index];
  std::int32_t diff = sample - s.predictor;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  // Sums the parts of the step that the code's bits stand for, plus an eighth that is there even
  // for code 0. With step 16 and diff 20: 2, then 16 for bit 4, leaving 4; bit 2 needs 8 and stays
  // clear; bit 1 adds 4, giving code 5 and vpdiff 22.
  std::int32_t vpdiff = step >> 3;
  if (diff >= step) {
    code |= 4;
    diff -= step;
    vpdiff += step;
  }
  if (diff >= (step >> 1)) {
    code |= 2;
    diff -= step >> 1;
    vpdiff += step >> 1;
  }
  if (diff >= (step >> 2)) {
    code |= 1;
    vpdiff += step >> 2;
  }
  s.predictor = std::clamp(code & 8 ? s.predictor - vpdiff : s.predictor + vpdiff, -32768, 32767);
  s.step_index = std::clamp(s.step_index + kAdpcmIndexTable[code], 0, 88);
  return code;
}

}  // namespace

std::vector<std::uint8_t> encode_sound_chunk(
    std::uint32_t rate, std::span<const std::span<const std::int16_t>> channels,
    std::span<AdpcmChannelState> states) {
  assert(!channels.empty() && channels.size() <= 2 && states.size() >= channels.size());
  const std::size_t k = channels.empty() ? 0 : channels[0].size();
  const std::size_t code_bytes = (k + 1) / 2;
  core::ByteWriter w(sound_chunk_size(channels.size(), k));
  w.tag(core::tags::kSoundChunk)
      .u32(rate)
      .u8(static_cast<std::uint8_t>(channels.size()))
      .u8(0)
      .u16(static_cast<std::uint16_t>(k));

  for (std::size_t c = 0; c < channels.size(); ++c) {
    const std::span<const std::int16_t> samples = channels[c];
    AdpcmChannelState& s = states[c];
    s.step_index = std::clamp(s.step_index, 0, 88);
    // Restarting from the exact first sample keeps coding errors from passing into the next chunk;
    // only the step index carries over. The first sample still gets a code of its own below.
    s.predictor = samples.empty() ? 0 : samples[0];
    w.u16(static_cast<std::uint16_t>(s.predictor))
        .u8(static_cast<std::uint8_t>(s.step_index))
        .u8(0);
    const std::size_t n = std::min(k, samples.size());
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
      const std::uint8_t lo = encode_sample(samples[i], s);
      const std::uint8_t hi = encode_sample(samples[i + 1], s);
      w.u8(static_cast<std::uint8_t>(lo | (hi << 4)));
    }
    // An odd last sample fills the low nibble and leaves the high one 0.
    if (i < n) w.u8(encode_sample(samples[i], s));
    // A shorter channel leaves its remaining codes 0.
    for (std::size_t written = (n + 1) / 2; written < code_bytes; ++written) w.u8(0);
  }
  return w.take();
}

}  // namespace hv::screen_capture
