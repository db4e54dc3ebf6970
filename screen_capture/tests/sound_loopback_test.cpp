/*
 * Follows captured sound from the device format to encoded chunks handed between threads.
 * plan_loopback turns a mix format into a decimation factor, an output rate and a chunk size, or
 * refuses it. LoopbackState then takes packets, converts samples to 16 bits, averages runs of
 * frames and keeps the results waiting until cut_chunks encodes whole chunks and drops silent
 * ones. What is left over, both partial runs and partial chunks, stays in the state for the next
 * packet. The last tests cover the bounded channel that carries finished chunks to a receiver.
 */
#include "screen_capture/sound_loopback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>

#include "screen_capture/sound_chunk_channel.hpp"
#include "testing/hva1_decoder.hpp"
#include "testing/sound_signal.hpp"

namespace hv::screen_capture {
namespace {

using platform::SoundMixFormat;
using platform::SoundPacket;
using platform::SoundSampleKind;

// The alignment is two bytes per channel. Zero channels count as one, matching how the plan treats
// them, so the alignment does not become zero.
SoundMixFormat pcm16(std::uint32_t rate, std::uint16_t channels) {
  return {SoundSampleKind::SignedInteger, 16, channels, rate,
          static_cast<std::uint32_t>(std::max<std::uint16_t>(channels, 1) * 2)};
}

// Interleaved 16-bit frames as little-endian bytes.
std::vector<std::byte> frames16(std::initializer_list<std::int16_t> values) {
  std::vector<std::byte> out;
  for (std::int16_t v : values) {
    // Going through the unsigned type makes the mask and shift plain bit operations for negative
    // values: -3 becomes 0xFFFD and is stored as FD, FF.
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::byte>(u & 0xFF));
    out.push_back(static_cast<std::byte>(u >> 8));
  }
  return out;
}

// The frame count is given apart from the bytes, which lets a test state more frames than the data
// holds.
SoundPacket packet(const std::vector<std::byte>& bytes, std::uint32_t frames) {
  return {.data = bytes, .frames = frames, .silent = false};
}

// Copies the waiting samples into a vector so they can be compared with literal lists.
std::vector<std::int16_t> waiting(const LoopbackState& s, std::size_t channel) {
  auto w = s.waiting(channel);
  return {w.begin(), w.end()};
}

TEST(SoundLoopbackPlan, RatesChunksAndRefusals) {
  // Decimation is the rate divided by 24000, rounded to nearest but at least 1: 36000 gives 1.5
  // and so 2, while 35999 gives 1. The output rate is the quotient rounded down. A chunk is 40 ms
  // of output rounded down to an even count: 11025 gives 441 and so 440. For the largest 32-bit
  // rate, 178957 * 24000 is just above it, so the output rate is 23999.
  struct Case {
    std::uint32_t rate;
    bool supported;
    std::uint32_t decimation, output_rate, chunk;
  } cases[] = {
      {48000, true, 2, 24000, 960},
      {44100, true, 2, 22050, 882},
      {96000, true, 4, 24000, 960},
      {192000, true, 8, 24000, 960},
      {16000, true, 1, 16000, 640},
      {11025, true, 1, 11025, 440},
      {35999, true, 1, 35999, 1438},
      {36000, true, 2, 18000, 720},
      {8000, true, 1, 8000, 320},
      {384000, true, 16, 24000, 960},
      // Outputs the chunk rule cannot serve, or too slow to be sound.
      {7999, false, 0, 0, 0},
      {49, false, 0, 0, 0},
      {0, false, 0, 0, 0},
      // A rate near the top of 32 bits must not wrap the arithmetic.
      {std::numeric_limits<std::uint32_t>::max(), true, 178957, 23999, 958},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto plan = plan_loopback(pcm16(c.rate, 2));
    // Must hold before the plan is read. Refused rows leave the loop on the next line, so their
    // zeros are not compared with anything.
    ASSERT_EQ(plan.has_value(), c.supported);
    if (!plan) continue;
    EXPECT_EQ(plan->decimation, c.decimation);
    EXPECT_EQ(plan->output_rate, c.output_rate);
    EXPECT_EQ(plan->chunk_size, c.chunk);
  }
}

TEST(SoundLoopbackPlan, ChannelsAndSampleKinds) {
  // More than two input channels are reduced to two on output, while the input count is kept
  // because it is needed to find where each frame starts. Only the listed widths are accepted: a
  // 64-bit float or a 20-bit integer gets no plan.
  struct Case {
    SoundSampleKind kind;
    std::uint16_t bits, channels;
    std::optional<SampleFormat> format;
    std::uint32_t input_channels, output_channels;
  } cases[] = {
      {SoundSampleKind::SignedInteger, 16, 2, SampleFormat::Int16, 2, 2},
      {SoundSampleKind::SignedInteger, 24, 6, SampleFormat::Int24, 6, 2},
      {SoundSampleKind::SignedInteger, 32, 1, SampleFormat::Int32, 1, 1},
      {SoundSampleKind::SignedInteger, 16, 0, SampleFormat::Int16, 1, 1},  // 0 counts as 1
      {SoundSampleKind::Float, 32, 2, SampleFormat::Float32, 2, 2},
      {SoundSampleKind::Float, 64, 2, std::nullopt, 0, 0},
      {SoundSampleKind::SignedInteger, 8, 2, std::nullopt, 0, 0},
      {SoundSampleKind::SignedInteger, 20, 2, std::nullopt, 0, 0},
      {SoundSampleKind::Other, 16, 2, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << c.bits << "/" << c.channels);
    // The alignment of 8 is the same for all rows, though a frame of six 24-bit samples takes 18
    // bytes. Planning still succeeds, so a short alignment is not a reason for refusal.
    const SoundMixFormat f{c.kind, c.bits, c.channels, 48000, 8};
    EXPECT_EQ(classify_sample_format(f), c.format);
    const auto plan = plan_loopback(f);
    ASSERT_EQ(plan.has_value(), c.format.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->format, *c.format);
    EXPECT_EQ(plan->input_channels, c.input_channels);
    EXPECT_EQ(plan->output_channels, c.output_channels);
  }
}

TEST(SoundLoopbackConversion, SamplesTo16Bits) {
  // The last 24-bit row depends on sign extension: 00 00 80 is -8388608, which divided by 256 is
  // -32768. Rounding down matters for -257, where dropping the fraction would give -1 and not -2.
  struct Case {
    SampleFormat format;
    std::vector<std::uint8_t> bytes;  // little-endian
    std::int16_t expected;
  } cases[] = {
      {SampleFormat::Int16, {0x34, 0x12}, 0x1234},
      {SampleFormat::Int16, {0x00, 0x80}, -32768},
      // 24 and 32 bits: divided by 256 and 65536, rounded toward minus infinity.
      {SampleFormat::Int24, {0x00, 0x01, 0x00}, 1},
      {SampleFormat::Int24, {0xFF, 0xFF, 0xFF}, -1},
      {SampleFormat::Int24, {0xFF, 0xFE, 0xFF}, -2},  // -257
      {SampleFormat::Int24, {0xFF, 0xFF, 0x7F}, 32767},
      {SampleFormat::Int24, {0x00, 0x00, 0x80}, -32768},
      {SampleFormat::Int32, {0x00, 0x00, 0x01, 0x00}, 1},
      {SampleFormat::Int32, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {SampleFormat::Int32, {0xFF, 0xFF, 0xFE, 0xFF}, -2},  // -65537
      {SampleFormat::Int32, {0xFF, 0xFF, 0xFF, 0x7F}, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << " → " << c.expected);
    EXPECT_EQ(sample_to_i16(c.format, reinterpret_cast<const std::byte*>(c.bytes.data())),
              c.expected);
  }

  // Floats are limited to -1 to 1 and multiplied by 32767, so the lowest result is -32767 and not
  // -32768. 0.5 gives 16383.5 and loses its fraction. NaN needs its own rule, because it passes
  // through ordinary comparisons and converting it to an integer is undefined.
  struct FloatCase {
    float value;
    std::int16_t expected;
  } floats[] = {{1.5f, 32767},
                {1.0f, 32767},
                {-1.0f, -32767},
                {-7.0f, -32767},
                {0.5f, 16383},
                {-0.5f, -16383},  // truncated toward zero
                {0.0f, 0},
                {std::numeric_limits<float>::quiet_NaN(), 0},
                {std::numeric_limits<float>::infinity(), 32767},
                {-std::numeric_limits<float>::infinity(), -32767}};
  for (const auto& c : floats) {
    SCOPED_TRACE(c.value);
    std::byte b[4];
    std::memcpy(b, &c.value, 4);
    EXPECT_EQ(sample_to_i16(SampleFormat::Float32, b), c.expected);
  }
}

TEST(SoundLoopbackDecimation, AveragesCarryAndSilence) {
  const auto plan = *plan_loopback(pcm16(48000, 2));  // u = 2
  {
    SCOPED_TRACE("averages truncate toward zero and carry across packets");
    LoopbackState s(plan);
    // Pairs are left and right. The first two frames give (1 + 2) / 2 = 1 and (10 + 20) / 2 = 15;
    // the third has no partner yet and is held back.
    const auto first = frames16({1, 10, 2, 20, -3, -1});  // three frames
    s.add_packet(packet(first, 3));
    EXPECT_EQ(waiting(s, 0), (std::vector<std::int16_t>{1}));
    // The first frame completes the held one: -3 / 2 gives -1 and -1 / 2 gives 0, both cut toward
    // zero. The last two frames sum to 65534, which does not fit in 16 bits, so the running sum
    // has to be wider than a sample.
    const auto second = frames16({0, 0, 32767, 32767, 32767, 32767});
    s.add_packet(packet(second, 3));
    EXPECT_EQ(waiting(s, 0), (std::vector<std::int16_t>{1, -1, 32767}));
    EXPECT_EQ(waiting(s, 1), (std::vector<std::int16_t>{15, 0, 32767}));
  }
  {
    SCOPED_TRACE("a silent packet counts as frames of zeros");
    LoopbackState silent(plan), zeros(plan);
    const auto lead = frames16({100, 100});
    // One frame leaves a run half filled, so the silence that follows has to finish it: (100 + 0)
    // / 2 = 50, and the other four silent frames make two zeros.
    for (LoopbackState* s : {&silent, &zeros}) s->add_packet(packet(lead, 1));
    silent.add_packet({.data = {}, .frames = 5, .silent = true});
    const auto five = frames16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    zeros.add_packet(packet(five, 5));
    EXPECT_EQ(waiting(silent, 0), waiting(zeros, 0));
    EXPECT_EQ(waiting(silent, 0), (std::vector<std::int16_t>{50, 0, 0}));
    // A packet with data but the silent flag is silence too.
    LoopbackState flagged(plan);
    flagged.add_packet({.data = five, .frames = 4, .silent = true});
    EXPECT_EQ(waiting(flagged, 0), (std::vector<std::int16_t>{0, 0}));
  }
  {
    SCOPED_TRACE("six channels keep the first two, unmixed");
    const auto six = *plan_loopback(pcm16(24000, 6));  // u = 1
    LoopbackState s(six);
    // The unused channels are loud, so any mixing would show at once in the small values 7 and -7.
    const auto bytes = frames16({7, -7, 30000, 30000, 30000, 30000});
    s.add_packet(packet(bytes, 1));
    EXPECT_EQ(waiting(s, 0), (std::vector<std::int16_t>{7}));
    EXPECT_EQ(waiting(s, 1), (std::vector<std::int16_t>{-7}));
    // Asking for a channel that is not kept gives an empty result. The mono case below relies on
    // the same for channel 1.
    EXPECT_TRUE(waiting(s, 2).empty());
  }
  {
    SCOPED_TRACE("mono");
    LoopbackState s(*plan_loopback(pcm16(24000, 1)));
    const auto bytes = frames16({5, 6, 7});
    s.add_packet(packet(bytes, 3));
    EXPECT_EQ(waiting(s, 0), (std::vector<std::int16_t>{5, 6, 7}));
    EXPECT_TRUE(waiting(s, 1).empty());
  }
  {
    SCOPED_TRACE("a packet that states more frames than it holds reads only whole frames");
    LoopbackState s(*plan_loopback(pcm16(24000, 2)));
    // Four samples are two stereo frames of 4 bytes. With the extra byte there are 9 bytes, far
    // less than 1000 frames need, so the data length has to limit the reading.
    auto bytes = frames16({1, 2, 3, 4});
    bytes.push_back(std::byte{9});  // a partial frame
    s.add_packet(packet(bytes, 1000));
    EXPECT_EQ(waiting(s, 0), (std::vector<std::int16_t>{1, 3}));
  }
  {
    SCOPED_TRACE("a block alignment below the frame size never reads beyond it");
    auto f = pcm16(24000, 2);
    // A stereo 16-bit frame takes 4 bytes, so stepping by this alignment of 2 would read
    // overlapping frames, and the last one would run past the stated data.
    f.block_align = 2;
    LoopbackState s(*plan_loopback(f));
    const auto bytes = frames16({1, 2, 3, 4});
    s.add_packet(packet(bytes, 2));  // 4 bytes stated: one whole frame
    EXPECT_EQ(waiting(s, 0), (std::vector<std::int16_t>{1}));
  }
}

TEST(SoundLoopbackDecimation, EveryFormatAndLayoutAveragesItsOwnSamples) {
  // The rates give decimation factors of 1, 2, 4 and 8, combined with one, two and six channels,
  // so that each sample width is met in different layouts.
  struct Case {
    SoundSampleKind kind;
    std::uint16_t bits, channels;
    std::uint32_t rate;
  } cases[] = {
      {SoundSampleKind::SignedInteger, 16, 2, 48000},
      {SoundSampleKind::SignedInteger, 24, 2, 96000},
      {SoundSampleKind::SignedInteger, 32, 1, 48000},
      {SoundSampleKind::SignedInteger, 24, 6, 44100},
      {SoundSampleKind::Float, 32, 2, 48000},
      {SoundSampleKind::Float, 32, 6, 24000},
      {SoundSampleKind::Float, 32, 1, 192000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.kind) << "/" << c.bits << "/" << c.channels << "/" << c.rate);
    const std::size_t size = c.bits / 8;
    const SoundMixFormat format{c.kind, c.bits, c.channels, c.rate,
                                static_cast<std::uint32_t>(size * c.channels)};
    const auto plan = *plan_loopback(format);
    // Frames of varied values (floats within and beyond full scale).
    constexpr std::size_t kFrames = 1001;
    std::vector<std::byte> bytes(kFrames * format.block_align);
    for (std::size_t i = 0; i < bytes.size() / size; ++i) {
      std::byte* at = bytes.data() + i * size;
      if (c.kind == SoundSampleKind::Float) {
        // The factor 1.3 pushes some values past full scale, so limiting has to happen for each
        // sample before the average is taken.
        const float v = 1.3f * std::sin(0.37f * float(i));
        std::memcpy(at, &v, 4);
      } else {
        // Every byte depends on both the sample number and its place within the sample, so a read
        // at a wrong offset or in the wrong byte order gives different values.
        for (std::size_t b = 0; b < size; ++b) at[b] = std::byte((i * 131 + b * 71) & 0xFF);
      }
    }
    // The averages of the samples as read one by one, run by run.
    std::vector<std::int16_t> expected[2];
    for (std::size_t ch = 0; ch < plan.output_channels; ++ch) {
      // Only full runs are counted. 1001 frames leave one over for factors 2, 4 and 8, and that
      // frame must not appear in the result.
      for (std::size_t first = 0; first + plan.decimation <= kFrames; first += plan.decimation) {
        std::int64_t sum = 0;
        for (std::size_t f = first; f < first + plan.decimation; ++f) {
          // Uses the single-sample conversion that has its own table above. This loop therefore
          // checks the layout, channel choice and averaging, and not the conversion itself.
          sum += sample_to_i16(plan.format, bytes.data() + f * format.block_align + ch * size);
        }
        // Integer division cuts toward zero, which is the rounding the decimator has to match for
        // negative sums.
        expected[ch].push_back(static_cast<std::int16_t>(sum / plan.decimation));
      }
    }
    // Fed in uneven packets, so that runs cross packets.
    LoopbackState s(plan);
    // Packet sizes go 1, 4, 13, 6, 2 and so on, staying between 1 and 17. The position is advanced
    // before the size changes, so each step skips exactly what was just fed. The line below
    // shortens the last packet to the frames that remain.
    for (std::size_t at = 0, n = 1; at < kFrames; at += n, n = n * 3 % 17 + 1) {
      n = std::min(n, kFrames - at);
      s.add_packet(
          {.data = std::span(bytes).subspan(at * format.block_align, n * format.block_align),
           .frames = static_cast<std::uint32_t>(n)});
    }
    for (std::size_t ch = 0; ch < plan.output_channels; ++ch) {
      EXPECT_EQ(waiting(s, ch), expected[ch]);
    }
  }
}

// Feeds `chunks` whole chunks of constant `value` (mono, 24 kHz, u = 1, K = 960).
std::vector<std::vector<std::uint8_t>> cut_constant(LoopbackState& s, std::int16_t value,
                                                    std::size_t chunks = 1) {
  // Whole chunks come out only for a plan with one channel and a decimation of 1, where each frame
  // fed becomes one waiting sample. An earlier remainder in the state would shift the chunk
  // borders.
  std::vector<std::int16_t> samples(s.plan().chunk_size * chunks, value);
  std::vector<std::byte> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());  // little-endian host
  s.add_packet({.data = bytes, .frames = static_cast<std::uint32_t>(samples.size())});
  std::vector<std::vector<std::uint8_t>> out;
  // The callback gets one encoded message for each chunk sent. A silent chunk makes no call, so an
  // empty result means that everything was gated.
  s.cut_chunks([&](std::vector<std::uint8_t> m) { out.push_back(std::move(m)); });
  return out;
}

TEST(SoundLoopbackChunks, SilenceGateAndEncoderStates) {
  const auto plan = *plan_loopback(pcm16(24000, 1));
  // The gate lies between 5 and 6 for both signs. -32768 is included because its magnitude does
  // not fit in 16 bits, so a careless absolute value would stay negative and look silent.
  struct Case {
    std::int16_t value;
    bool sent;
  } cases[] = {{0, false}, {5, false}, {-5, false}, {6, true}, {-6, true}, {-32768, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    LoopbackState s(plan);
    const auto out = cut_constant(s, c.value);
    EXPECT_EQ(out.size(), c.sent ? 1u : 0u);
    // A gated chunk is used up as well. If it stayed waiting, silence would pile up and delay the
    // sound that follows it.
    EXPECT_TRUE(s.waiting(0).empty());
  }

  LoopbackState s(plan);
  // A loud chunk moves the step index; a silent one after it leaves it where it was, and
  // the next sent chunk starts from it.
  std::vector<std::int16_t> loud(plan.chunk_size);
  // Swings of 40000 between neighbouring samples force the encoder to enlarge its step, which
  // gives an index above zero to follow through the next two chunks.
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 20000 : -20000;
  std::vector<std::byte> bytes(loud.size() * 2);
  std::memcpy(bytes.data(), loud.data(), bytes.size());
  s.add_packet({.data = bytes, .frames = plan.chunk_size});
  std::vector<std::vector<std::uint8_t>> sent;
  s.cut_chunks([&](std::vector<std::uint8_t> m) { sent.push_back(std::move(m)); });
  ASSERT_EQ(sent.size(), 1u);
  const int after_loud = s.encoder_states()[0].step_index;
  EXPECT_GT(after_loud, 0);
  // The level 3 is under the gate. Nothing is sent, and the encoder must not have run either, or
  // the index compared below would have moved.
  EXPECT_TRUE(cut_constant(s, 3).empty());
  EXPECT_EQ(s.encoder_states()[0].step_index, after_loud);
  const auto next = cut_constant(s, 1000);
  ASSERT_EQ(next.size(), 1u);
  const auto decoded = testing_support::decode_hva1(next[0]);
  ASSERT_TRUE(decoded);
  // The message itself states the index it starts from. It has to equal the one left by the last
  // chunk that was sent, as the skipped chunk is unknown to the decoder.
  EXPECT_EQ(decoded->start_index[0], after_loud);
  EXPECT_EQ(decoded->rate, 24000u);
  EXPECT_EQ(decoded->samples_per_channel, plan.chunk_size);
}

TEST(SoundLoopbackChunks, PartialChunkWaitsForMore) {
  const auto plan = *plan_loopback(pcm16(44100, 2));  // K = 882 at 22,050 Hz
  LoopbackState s(plan);
  // A tenth of a second at 44100 Hz is 4410 frames, which a decimation of 2 halves to 2205 samples
  // for each channel.
  const auto tone = testing_support::tone_s16le(1000, 0.5, 44100, 2, 0.1);  // 4410 frames
  s.add_packet({.data = tone, .frames = 4410});
  std::vector<std::vector<std::uint8_t>> out;
  s.cut_chunks([&](std::vector<std::uint8_t> m) { out.push_back(std::move(m)); });
  // 2205 samples: two chunks of 882, 441 wait.
  ASSERT_EQ(out.size(), 2u);
  // 2205 - 2 * 882 = 441 samples stay behind. Both channels must hold the same number, since a
  // chunk takes equal parts of each.
  EXPECT_EQ(s.waiting(0).size(), 441u);
  EXPECT_EQ(s.waiting(1).size(), 441u);
  for (const auto& m : out) {
    EXPECT_EQ(m.size(), sound_chunk_size(2, 882));
    const auto d = testing_support::decode_hva1(m);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rate, 22050u);
  }
}

TEST(SoundLoopbackChunks, LongSilenceIsCutLikeZerosInBoundedMemory) {
  const auto plan = *plan_loopback(pcm16(48000, 2));                         // u = 2, K = 960
  const auto lead = testing_support::tone_s16le(1000, 0.5, 48000, 2, 0.01);  // 480 frames
  const auto tail = testing_support::tone_s16le(700, 0.5, 48000, 2, 0.05);   // 2400 frames
  // Silence that ends the lead's chunk, spans whole chunks, and leaves a part of one and
  // an odd frame of a decimation run.
  const std::uint32_t silent_frames = 2 * (480 + 7 * 960 + 333) + 1;
  const auto cut_all = [&](LoopbackState& s) {
    std::vector<std::vector<std::uint8_t>> out;
    s.cut_chunks([&](std::vector<std::uint8_t> m) { out.push_back(std::move(m)); });
    return out;
  };

  LoopbackState silent(plan), zeros(plan);
  // Four bytes for each stereo 16-bit frame. This state gets the same 15067 silent frames as real
  // data, which makes it the reference for the shortcut.
  const std::vector<std::byte> zero_bytes(std::size_t{silent_frames} * 4);
  silent.add_packet({.data = lead, .frames = 480});
  silent.add_packet({.data = {}, .frames = silent_frames, .silent = true});
  silent.add_packet({.data = tail, .frames = 2400});
  zeros.add_packet({.data = lead, .frames = 480});
  zeros.add_packet({.data = zero_bytes, .frames = silent_frames});
  zeros.add_packet({.data = tail, .frames = 2400});
  // The lead's 240 samples take 720 zeros to fill their chunk. Of the 7533 silent samples 6813
  // remain: seven whole chunks that are dropped, and 93 that wait. The odd frame joins the tail,
  // which adds 1200 samples, so 1293 make one more chunk and leave 333.
  const auto from_silence = cut_all(silent);
  EXPECT_EQ(from_silence, cut_all(zeros));
  EXPECT_EQ(from_silence.size(), 2u);  // the lead's chunk and one of the tail
  EXPECT_EQ(waiting(silent, 0), waiting(zeros, 0));
  EXPECT_EQ(waiting(silent, 1), waiting(zeros, 1));

  // The largest hole a packet can state keeps less than two chunks waiting.
  LoopbackState huge(plan);
  huge.add_packet({.data = lead, .frames = 480});
  huge.add_packet(
      {.data = {}, .frames = std::numeric_limits<std::uint32_t>::max(), .silent = true});
  // The stated silence is 2147483647 samples for each channel, about 4 GiB if it were stored. This
  // is measured before cut_chunks runs, so whole silent chunks have to be skipped while the packet
  // is added.
  EXPECT_LT(huge.waiting(0).size(), 2 * plan.chunk_size);
  // The one message is the chunk that begins with the lead; the silence after it adds none.
  EXPECT_EQ(cut_all(huge).size(), 1u);
}

TEST(SoundChunkChannelTest, BoundCloseAndDrain) {
  auto channel = std::make_shared<SoundChunkChannel>();
  {
    // The inner scope decides when the sender is destroyed, and that is what marks the channel as
    // ended for the receiver.
    SoundChunkSender sender(channel);
    for (std::uint8_t i = 0; i < SoundChunkChannel::kCapacity; ++i) {
      // Each message is its own number, so the drain below can check the order as well as the
      // count.
      EXPECT_EQ(sender.offer({i}), SoundChunkChannel::Offer::Queued);
    }
    EXPECT_EQ(sender.offer({99}), SoundChunkChannel::Offer::Full);  // dropped, not waited for
    EXPECT_EQ(channel->size(), 12u);
    // A full channel with a living sender is not finished. It takes both the sender gone and the
    // queue empty, which is why the same call is true only after the drain.
    EXPECT_FALSE(channel->finished());
  }
  // The sender is gone: what waits is still received, in order, then it is finished.
  for (std::uint8_t i = 0; i < SoundChunkChannel::kCapacity; ++i) {
    // A zero wait is enough because the messages are already queued. The refused 99 does not turn
    // up here.
    auto m = channel->receive(std::chrono::milliseconds(0));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, std::vector<std::uint8_t>{i});
  }
  EXPECT_TRUE(channel->finished());
  EXPECT_FALSE(channel->receive(std::chrono::milliseconds(1000)));  // no wait once finished

  auto gone = std::make_shared<SoundChunkChannel>();
  // With the receiver closed an offer reports Closed and not Full, so a sender can tell that
  // trying again later is pointless.
  gone->close_receiver();
  EXPECT_EQ(gone->offer({1}), SoundChunkChannel::Offer::Closed);
}

TEST(SoundChunkChannelTest, ReceiveWaitsForAMessageTheEndOrAHalt) {
  using Message = SoundChunkChannel::Message;
  // Each action is a different way to end a waiting receive: data arrives, the sender is
  // destroyed, or a stop is requested. The last two both give no message, and in the halt case the
  // sender is still alive.
  struct Case {
    const char* what;
    std::function<void(std::optional<SoundChunkSender>&, std::stop_source&)> then;
    std::optional<Message> expected;
  } cases[] = {
      {"a message", [](auto& s, std::stop_source&) { s->offer({7}); }, Message{7}},
      {"the sender gone", [](auto& s, std::stop_source&) { s.reset(); }, std::nullopt},
      {"a halt", [](auto&, std::stop_source& h) { h.request_stop(); }, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto channel = std::make_shared<SoundChunkChannel>();
    // Held in an optional so that a case can destroy the sender early with reset, while the
    // channel itself stays alive through its shared pointer.
    std::optional<SoundChunkSender> sender(std::in_place, channel);
    std::stop_source halt;
    auto received =
        std::async(std::launch::async, [&] { return channel->receive(halt.get_token()); });
    // The other thread may or may not have reached receive by now. Both orders must give the same
    // result, so an event that comes before the wait must not be lost.
    c.then(sender, halt);
    // The generous limit only matters on failure: a receive that misses its wake-up is reported
    // here before get() would block on it.
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(received.get(), c.expected);
  }
}

}  // namespace
}  // namespace hv::screen_capture
