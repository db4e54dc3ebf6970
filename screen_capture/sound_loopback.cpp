#include "screen_capture/sound_loopback.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hv::screen_capture {

std::size_t sample_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::Int16:
      return 2;
    case SampleFormat::Int24:
      return 3;
    case SampleFormat::Float32:
    case SampleFormat::Int32:
      return 4;
  }
  return 4;
}

std::optional<SampleFormat> classify_sample_format(const platform::SoundMixFormat& format) {
  using platform::SoundSampleKind;
  switch (format.kind) {
    case SoundSampleKind::Float:
      if (format.bits_per_sample == 32) return SampleFormat::Float32;
      return std::nullopt;
    case SoundSampleKind::SignedInteger:
      switch (format.bits_per_sample) {
        case 16:
          return SampleFormat::Int16;
        case 24:
          return SampleFormat::Int24;
        case 32:
          return SampleFormat::Int32;
        default:
          return std::nullopt;
      }
    case SoundSampleKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Two little-endian bytes as a signed 16-bit value.
std::int16_t le16(const std::byte* at) {
  return static_cast<std::int16_t>(std::to_integer<std::uint16_t>(at[0]) |
                                   (std::to_integer<std::uint16_t>(at[1]) << 8));
}

}  // namespace

std::int16_t sample_to_i16(SampleFormat f, const std::byte* at) {
  switch (f) {
    case SampleFormat::Int16:
      return le16(at);
    case SampleFormat::Int24:
      return le16(at + 1);  // the low byte is dropped: value / 256 toward minus infinity
    case SampleFormat::Int32:
      return le16(at + 2);  // value / 65536 toward minus infinity
    case SampleFormat::Float32: {
      float v;
      std::memcpy(&v, at, sizeof v);
      if (std::isnan(v)) return 0;
      return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    }
  }
  return 0;
}

std::optional<LoopbackPlan> plan_loopback(const platform::SoundMixFormat& format) {
  const auto sample = classify_sample_format(format);
  if (!sample) return std::nullopt;
  LoopbackPlan p;
  p.format = *sample;
  p.input_channels = std::max<std::uint32_t>(format.channels, 1);
  p.block_align = format.block_align;
  p.output_channels = std::min<std::uint32_t>(p.input_channels, 2);
  // About 24 kHz: u = (rate + 12000) / 24000, at least 1 (computed wide: a rate near the
  // top of 32 bits must not wrap).
  const std::uint64_t u = (std::uint64_t{format.rate} + 12000) / 24000;
  p.decimation = u < 2 ? 1 : static_cast<std::uint32_t>(u);
  p.output_rate = format.rate / p.decimation;
  p.chunk_size = static_cast<std::uint32_t>(std::uint64_t{p.output_rate} * 40 / 1000) & ~1u;
  // Below these the chunk rule gives nothing to cut (or too little to be sound).
  if (p.output_rate < kMinSoundOutputRate || p.chunk_size < 2) return std::nullopt;
  return p;
}

LoopbackState::LoopbackState(const LoopbackPlan& plan) : plan_(plan) {
  for (auto& s : samples_) s.reserve(plan_.chunk_size * 2);
}

void LoopbackState::add_frame(const std::int32_t* values) {
  for (std::uint32_t c = 0; c < plan_.output_channels; ++c) sums_[c] += values[c];
  if (++counter_ < plan_.decimation) return;
  const std::int64_t u = plan_.decimation;
  for (std::uint32_t c = 0; c < plan_.output_channels; ++c) {
    samples_[c].push_back(
        static_cast<std::int16_t>(std::clamp<std::int64_t>(sums_[c] / u, -32768, 32767)));
    sums_[c] = 0;
  }
  counter_ = 0;
}

void LoopbackState::add_packet(const platform::SoundPacket& packet) {
  const std::int32_t zeros[2] = {0, 0};
  if (packet.silent || packet.data.empty()) {
    for (std::uint32_t i = 0; i < packet.frames; ++i) add_frame(zeros);
    return;
  }
  const std::size_t size = sample_size(plan_.format);
  const std::size_t frame = plan_.input_channels * size;
  // The stated frames, never beyond the bytes that are there.
  const std::size_t stated = std::size_t{packet.frames} * plan_.block_align;
  const std::size_t frames = std::min(stated, packet.data.size()) / frame;
  const std::byte* at = packet.data.data();
  std::int32_t values[2] = {0, 0};
  for (std::size_t i = 0; i < frames; ++i, at += frame) {
    for (std::uint32_t c = 0; c < plan_.output_channels; ++c) {
      values[c] = sample_to_i16(plan_.format, at + c * size);
    }
    add_frame(values);
  }
}

void LoopbackState::cut_chunks(const std::function<void(std::vector<std::uint8_t>)>& on_message) {
  const std::size_t k = plan_.chunk_size;
  const std::size_t channels = plan_.output_channels;
  std::size_t taken = 0;
  while (samples_[0].size() - taken >= k) {
    std::span<const std::int16_t> chunk[2];
    std::int32_t peak = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      chunk[c] = std::span<const std::int16_t>(samples_[c]).subspan(taken, k);
      for (const std::int16_t s : chunk[c]) peak = std::max(peak, std::abs(std::int32_t{s}));
    }
    taken += k;
    if (peak <= kSilencePeak) continue;
    on_message(encode_sound_chunk(plan_.output_rate, std::span(chunk, channels),
                                  std::span(states_, channels)));
  }
  for (std::size_t c = 0; c < channels; ++c) {
    samples_[c].erase(samples_[c].begin(),
                      samples_[c].begin() + static_cast<std::ptrdiff_t>(taken));
  }
}

std::span<const std::int16_t> LoopbackState::waiting(std::size_t channel) const {
  if (channel >= plan_.output_channels) return {};
  return samples_[channel];
}

}  // namespace hv::screen_capture
