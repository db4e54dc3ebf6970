#pragma once
// Test helper for sound: an independent HVA1 decoder (the operator's, step for step),
// tone generation, and the measures that say whether decoded sound is the tone that was
// played (its frequency and its signal-to-noise ratio against a fitted sine).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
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
  out.rate = (std::uint32_t{m[4]} << 24) | (std::uint32_t{m[5]} << 16) |
             (std::uint32_t{m[6]} << 8) | m[7];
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

// `seconds` of a sine of `frequency` Hz at `amplitude` (full scale 1.0), as interleaved
// little-endian signed 16-bit frames of `channels` channels, every channel alike.
inline std::vector<std::byte> tone_s16le(double frequency, double amplitude, std::uint32_t rate,
                                         std::uint32_t channels, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<std::byte> out(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(
        std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate)));
    const auto u = static_cast<std::uint16_t>(v);
    for (std::uint32_t c = 0; c < channels; ++c) {
      out[(i * channels + c) * 2] = static_cast<std::byte>(u & 0xFF);
      out[(i * channels + c) * 2 + 1] = static_cast<std::byte>(u >> 8);
    }
  }
  return out;
}

// The frequency of a steady tone from its rising zero crossings (interpolated).
inline double tone_frequency(std::span<const std::int16_t> s, std::uint32_t rate) {
  std::optional<double> first;
  double last = 0;
  std::size_t cycles = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double t = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
      if (!first) {
        first = t;
      } else {
        ++cycles;
        last = t;
      }
    }
  }
  if (!first || cycles == 0) return 0;
  return double(cycles) * rate / (last - *first);
}

// Signal-to-noise ratio in dB of `s` against the best-fitting sine of a frequency near
// `frequency` (searched within ±1 %), with offset.
inline double tone_snr_db(std::span<const std::int16_t> s, std::uint32_t rate, double frequency) {
  double best = -1e9;
  for (int step = -100; step <= 100; ++step) {
    const double f = frequency * (1 + step * 1e-4);
    // Least squares of a·sin + b·cos + c.
    double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0, sum_s = 0, sum_c = 0, sum_y = 0;
    const double n = double(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double w = 2 * std::numbers::pi * f * double(i) / rate;
      const double si = std::sin(w), ci = std::cos(w), y = s[i];
      ss += si * si, cc += ci * ci, sc += si * ci, sy += si * y, cy += ci * y;
      sum_s += si, sum_c += ci, sum_y += y;
    }
    // Solve the 3×3 normal equations by Cramer's rule.
    const double m[3][3] = {{ss, sc, sum_s}, {sc, cc, sum_c}, {sum_s, sum_c, n}};
    const double r[3] = {sy, cy, sum_y};
    auto det = [](const double a[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
             a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    if (d == 0) continue;
    double x[3];
    for (int col = 0; col < 3; ++col) {
      double t[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i][j] = j == col ? r[i] : m[i][j];
      x[col] = det(t) / d;
    }
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double w = 2 * std::numbers::pi * f * double(i) / rate;
      const double fit = x[0] * std::sin(w) + x[1] * std::cos(w);
      signal += fit * fit;
      const double e = s[i] - fit - x[2];
      noise += e * e;
    }
    if (noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
  }
  return best;
}

}  // namespace hv::testing_support
