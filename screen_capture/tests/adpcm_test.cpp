/*
 * Checks the sound chunk encoder by its message bytes and by decoding what it wrote. Synthetic
 * samples go through encode_sound_chunk() together with one state per channel, and the decoded
 * result is compared with the source and with the state the encoder left behind. That state is
 * passed on from chunk to chunk, so the order of the encode calls within a test matters.
 */
#include "screen_capture/adpcm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "testing/hva1_decoder.hpp"

namespace hv::screen_capture {
namespace {

using testing_support::DecodedSound;

// The operator's decoder, step for step: start from the block's first sample and step
// index and decode all K codes.
DecodedSound decode_hva1(const std::vector<std::uint8_t>& m) {
  // Throwing ends the calling test as failed, so the callers can use the result without checking
  // it.
  auto decoded = testing_support::decode_hva1(m);
  if (!decoded) throw std::runtime_error("not a well-formed HVA1 message");
  return *decoded;
}

// `offset` is the number of samples already produced, so a later chunk continues the same wave
// without a jump. The rate is fixed at 24,000 samples per second, and the amplitude must stay
// within 16 bits.
std::vector<std::int16_t> sine(std::size_t n, double freq, double amp, std::size_t offset = 0) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<std::int16_t>(
        amp * std::sin(2 * std::numbers::pi * freq * double(i + offset) / 24000.0));
  }
  return s;
}

// A message is 12 bytes of head plus, per channel, 4 bytes and half of K rounded up. Two channels
// of 960 give 12 + 2 * (4 + 480) = 980; one channel of 3 gives 12 + 4 + 2 = 18. 65535 is the
// largest count that 16 bits hold.
TEST(AdpcmChunk, Sizes) {
  struct Case {
    std::size_t channels, k, size;
  } cases[] = {{2, 960, 980}, {1, 960, 496}, {1, 3, 18}, {2, 1, 22}, {1, 65535, 12 + 4 + 32768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    std::vector<std::int16_t> samples(c.k, 100);
    std::vector<std::span<const std::int16_t>> ch(c.channels, samples);
    std::vector<AdpcmChannelState> st(c.channels);
    auto m = encode_sound_chunk(24000, ch, st);
    EXPECT_EQ(m.size(), c.size);
    EXPECT_EQ(sound_chunk_size(c.channels, c.k), c.size);
  }
}

TEST(AdpcmChunk, HeaderAndCodeLayout) {
  std::vector<std::int16_t> s = {-2, 1000, -1000};
  std::span<const std::int16_t> ch[] = {s};
  AdpcmChannelState st[1];
  auto m = encode_sound_chunk(0x0001F400, ch, st);  // 128,000 Hz
  ASSERT_EQ(m.size(), 18u);
  // The rate 0x0001F400 lies at bytes 4 to 7, K = 3 ends at byte 11, and the first sample, -2,
  // follows as 0xFF 0xFE with a step index of 0.
  const std::uint8_t head[] = {'H', 'V', 'A', '1', 0, 1, 0xF4, 0, 1, 0, 0, 3, 0xFF, 0xFE, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), m.begin()));
  // first code 0 (low nibble); 1000 from -2 at step 7 is 7; then a large negative step.
  EXPECT_EQ(m[16] & 0x0F, 0);
  EXPECT_EQ(m[16] >> 4, 7);
  EXPECT_EQ(m[17] >> 4, 0);  // odd K: the last high nibble is 0
  // Bit 3 of a code is its sign, set here because -1000 lies below the predicted value.
  EXPECT_NE(m[17] & 0x08, 0);
  auto d = decode_hva1(m);
  EXPECT_EQ(d.rate, 128000u);
  // The encoder must predict from the decoded values, not from the source, or the two sides would
  // drift apart.
  EXPECT_EQ(st[0].predictor, d.channels[0].back());
}

// Two consecutive chunks share `st`: the second must start at the step index the first ended with,
// while its predictor is taken anew from its own first sample.
TEST(AdpcmChunk, StepIndexCarriesPredictorRestarts) {
  auto left = sine(960, 440, 12000), right = sine(960, 1000, 3000);
  std::span<const std::int16_t> ch[] = {left, right};
  AdpcmChannelState st[2];
  auto first = encode_sound_chunk(24000, ch, st);
  auto d1 = decode_hva1(first);
  EXPECT_EQ(d1.start_index, (std::vector<int>{0, 0}));
  const int carried_left = st[0].step_index, carried_right = st[1].step_index;
  EXPECT_GT(carried_left, 0);

  auto left2 = sine(960, 440, 12000, 960), right2 = sine(960, 1000, 3000, 960);
  std::span<const std::int16_t> ch2[] = {left2, right2};
  auto second = encode_sound_chunk(24000, ch2, st);
  auto d2 = decode_hva1(second);
  EXPECT_EQ(d2.start_index, (std::vector<int>{carried_left, carried_right}));
  // Each block starts from its own first sample.
  EXPECT_EQ(static_cast<std::int16_t>((second[12] << 8) | second[13]), left2[0]);
  // The right block follows the head (12), the left block's own head (4) and its 960 codes at two
  // per byte (480), so it starts at byte 496.
  const std::size_t right_block = 12 + 4 + 480;
  EXPECT_EQ(static_cast<std::int16_t>((second[right_block] << 8) | second[right_block + 1]),
            right2[0]);
  // The predictor already equals the first sample, so the first code stands for a difference of
  // zero.
  EXPECT_EQ(second[right_block + 4] & 0x0F, 0);
}

TEST(AdpcmChunk, DecodedSineHasGoodSnr) {
  // Declared outside the loop so that the step index carries over the 25 chunks, as it would in a
  // running stream.
  AdpcmChannelState st[2];
  double signal = 0, noise = 0;
  for (std::size_t chunk = 0; chunk < 25; ++chunk) {  // one second
    auto left = sine(960, 440, 10000, chunk * 960), right = sine(960, 2500, 6000, chunk * 960);
    std::span<const std::int16_t> ch[] = {left, right};
    auto d = decode_hva1(encode_sound_chunk(24000, ch, st));
    for (std::size_t c = 0; c < 2; ++c) {
      const auto& src = c == 0 ? left : right;
      EXPECT_EQ(d.channels[c].back(), static_cast<std::int16_t>(st[c].predictor));
      for (std::size_t i = 0; i < 960; ++i) {
        signal += double(src[i]) * src[i];
        noise += (double(src[i]) - d.channels[c][i]) * (double(src[i]) - d.channels[c][i]);
      }
    }
  }
  const double snr = 10 * std::log10(signal / noise);
  // 20 dB means that the signal's power is more than 100 times that of the error, summed over both
  // channels.
  EXPECT_GT(snr, 20.0) << snr;
}

TEST(AdpcmChunk, BoundsHold) {
  std::vector<std::int16_t> swing(2000);
  // Full-scale swings from sample to sample push the step index up to its upper bound.
  for (std::size_t i = 0; i < swing.size(); ++i) swing[i] = i % 2 ? 32767 : -32768;
  std::span<const std::int16_t> ch[] = {swing};
  AdpcmChannelState st[1];
  encode_sound_chunk(24000, ch, st);
  EXPECT_EQ(st[0].step_index, 88);

  // Jumps to the extremes: the predictor stops at each bound.
  std::vector<std::int16_t> jumps = {0};
  // 40 samples at each extreme give the step time to grow from its small start until the predictor
  // reaches the bound.
  jumps.insert(jumps.end(), 40, 32767);
  jumps.insert(jumps.end(), 40, -32768);
  std::span<const std::int16_t> j[] = {jumps};
  AdpcmChannelState js[1];
  auto d = decode_hva1(encode_sound_chunk(24000, j, js));
  EXPECT_EQ(*std::max_element(d.channels[0].begin(), d.channels[0].end()), 32767);
  EXPECT_EQ(*std::min_element(d.channels[0].begin(), d.channels[0].end()), -32768);

  std::vector<std::int16_t> quiet(100, 0);
  std::span<const std::int16_t> q[] = {quiet};
  // `st` still holds index 88 from the swings, so 100 silent samples must bring it all the way
  // down to 0. The predictor may end slightly off zero.
  encode_sound_chunk(24000, q, st);
  EXPECT_EQ(st[0].step_index, 0);
  EXPECT_LE(std::abs(st[0].predictor), 2);
}

}  // namespace
}  // namespace hv::screen_capture
