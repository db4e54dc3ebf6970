#include "screen_capture/sound_loopback.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hv::screen_capture {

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

// One stored sample of kind `F` as a 16-bit value, without branches, so that the loops
// below inline it.
template <SampleFormat F>
std::int32_t read_sample(const std::byte* at) {
  if constexpr (F == SampleFormat::Int16) {
    return le16(at);
  } else if constexpr (F == SampleFormat::Int24) {
    return le16(at + 1);  // the low byte is dropped: value / 256 toward minus infinity
  } else if constexpr (F == SampleFormat::Int32) {
    return le16(at + 2);  // value / 65536 toward minus infinity
  } else {
    float v;
    std::memcpy(&v, at, sizeof v);
    // Selects rather than branches (NaN fails both comparisons and is caught last).
    v = v < -1.0f ? -1.0f : v;
    v = v > 1.0f ? 1.0f : v;
    v = std::isnan(v) ? 0.0f : v;
    return static_cast<std::int32_t>(v * 32767.0f);  // truncated toward zero
  }
}

std::int16_t average(std::int64_t sum, std::uint32_t u) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(sum / u, -32768, 32767));
}

// Converts `frames` frames (`stride` bytes apart) of `F`, keeping the first `Channels`
// channels, and averages each run of `u` frames into one sample per channel written to
// `out`; `sums` and `counter` hold the run under way and carry over to the next call.
// One pass over the data; returns the samples written per channel, which is
// (counter + frames) / u.
template <SampleFormat F, std::size_t Channels>
std::size_t decimate(const std::byte* at, std::size_t frames, std::size_t stride, std::uint32_t u,
                     std::int64_t (&sums)[2], std::uint32_t& counter,
                     std::int16_t* const (&out)[2]) {
  constexpr std::size_t kSize = sample_size(F);
  if (u == 1) {  // nothing to average: the sums stay 0 and the counter 0
    for (std::size_t i = 0; i < frames; ++i, at += stride) {
      for (std::size_t c = 0; c < Channels; ++c) {
        out[c][i] = static_cast<std::int16_t>(read_sample<F>(at + c * kSize));
      }
    }
    return frames;
  }
  std::int64_t sum[Channels];
  for (std::size_t c = 0; c < Channels; ++c) sum[c] = sums[c];
  std::size_t written = 0;
  std::size_t left = frames;
  while (left > 0) {
    const std::size_t take = std::min<std::size_t>(u - counter, left);
    for (std::size_t i = 0; i < take; ++i, at += stride) {
      for (std::size_t c = 0; c < Channels; ++c) sum[c] += read_sample<F>(at + c * kSize);
    }
    left -= take;
    counter += static_cast<std::uint32_t>(take);
    if (counter < u) break;
    for (std::size_t c = 0; c < Channels; ++c) {
      out[c][written] = average(sum[c], u);
      sum[c] = 0;
    }
    ++written;
    counter = 0;
  }
  for (std::size_t c = 0; c < Channels; ++c) sums[c] = sum[c];
  return written;
}

// The largest magnitude in `samples`, -32768 counting as 32768.
std::int32_t peak_of(std::span<const std::int16_t> samples) {
  std::int16_t lowest = 0, highest = 0;
  for (const std::int16_t v : samples) {
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  return std::max(std::int32_t{highest}, -std::int32_t{lowest});
}

}  // namespace

std::int16_t sample_to_i16(SampleFormat f, const std::byte* at) {
  switch (f) {
    case SampleFormat::Int16:
      return static_cast<std::int16_t>(read_sample<SampleFormat::Int16>(at));
    case SampleFormat::Int24:
      return static_cast<std::int16_t>(read_sample<SampleFormat::Int24>(at));
    case SampleFormat::Int32:
      return static_cast<std::int16_t>(read_sample<SampleFormat::Int32>(at));
    case SampleFormat::Float32:
      return static_cast<std::int16_t>(read_sample<SampleFormat::Float32>(at));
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

template <SampleFormat F>
void LoopbackState::add_frames(const std::byte* at, std::size_t frames, std::size_t stride) {
  const std::size_t before = samples_[0].size();
  const std::size_t coming = (counter_ + frames) / plan_.decimation;
  std::int16_t* out[2] = {nullptr, nullptr};
  for (std::size_t c = 0; c < plan_.output_channels; ++c) {
    samples_[c].resize(before + coming);
    out[c] = samples_[c].data() + before;
  }
  if (plan_.output_channels == 2) {
    decimate<F, 2>(at, frames, stride, plan_.decimation, sums_, counter_, out);
  } else {
    decimate<F, 1>(at, frames, stride, plan_.decimation, sums_, counter_, out);
  }
}

void LoopbackState::add_packet(const platform::SoundPacket& packet) {
  if (packet.silent || packet.data.empty()) {
    add_silence(packet.frames);
    return;
  }
  const std::size_t stride = plan_.input_channels * sample_size(plan_.format);
  // The stated frames, never beyond the bytes that are there.
  const std::size_t stated = std::size_t{packet.frames} * plan_.block_align;
  const std::size_t frames = std::min(stated, packet.data.size()) / stride;
  const std::byte* at = packet.data.data();
  switch (plan_.format) {
    case SampleFormat::Int16:
      return add_frames<SampleFormat::Int16>(at, frames, stride);
    case SampleFormat::Int24:
      return add_frames<SampleFormat::Int24>(at, frames, stride);
    case SampleFormat::Int32:
      return add_frames<SampleFormat::Int32>(at, frames, stride);
    case SampleFormat::Float32:
      return add_frames<SampleFormat::Float32>(at, frames, stride);
  }
}

void LoopbackState::add_silence(std::uint64_t frames) {
  const std::uint32_t u = plan_.decimation;
  if (counter_ + frames < u) {
    counter_ += static_cast<std::uint32_t>(frames);
    return;
  }
  // The run under way ends with zeros: its average is that of what it summed so far.
  frames -= u - counter_;
  for (std::uint32_t c = 0; c < plan_.output_channels; ++c) {
    samples_[c].push_back(average(sums_[c], u));
    sums_[c] = 0;
  }
  counter_ = static_cast<std::uint32_t>(frames % u);
  append_zeros(frames / u);
}

void LoopbackState::append_zeros(std::uint64_t samples) {
  const std::uint64_t k = plan_.chunk_size;
  const std::uint64_t filled = samples_[0].size() % k;
  const std::uint64_t to_boundary = filled == 0 ? 0 : k - filled;
  // Zeros that complete the chunk under way are kept; whole chunks of zeros after it
  // would fail the silence gate when cut, so they are left out at once.
  const std::uint64_t kept =
      samples <= to_boundary ? samples : to_boundary + (samples - to_boundary) % k;
  for (std::uint32_t c = 0; c < plan_.output_channels; ++c) {
    samples_[c].resize(samples_[c].size() + static_cast<std::size_t>(kept), 0);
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
      peak = std::max(peak, peak_of(chunk[c]));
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
