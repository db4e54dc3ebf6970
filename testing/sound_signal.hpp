#pragma once
// Test helper for sound: tone generation, and the measures that say whether captured or
// decoded sound is the tone that was played (its frequency and its signal-to-noise ratio
// against a fitted sine).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

namespace hv::testing_support {

// `seconds` of a sine of `frequency` Hz at `amplitude` (full scale 1.0), as interleaved
// little-endian signed 16-bit frames of `channels` channels, every channel alike.
inline std::vector<std::byte> tone_s16le(double frequency, double amplitude, std::uint32_t rate,
                                         std::uint32_t channels, double seconds) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  std::vector<std::byte> out(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(
        32767.0 * amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate)));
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

// Signal-to-noise ratio in dB of `s` against a sine of `frequency` (for example the
// measured one) with offset, fitted by least squares to each stretch of at most 1024
// samples on its own, so that a small error in the frequency does not add up over a long
// signal.
inline double tone_snr_db(std::span<const std::int16_t> s, std::uint32_t rate, double frequency) {
  constexpr std::size_t kStretch = 1024;
  double signal = 0, noise = 0;
  for (std::size_t from = 0; from < s.size(); from += kStretch) {
    const auto part = s.subspan(from, std::min(kStretch, s.size() - from));
    const double n = double(part.size());
    // Normal equations of a·sin + b·cos + c, solved by Cramer's rule.
    double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0, sum_s = 0, sum_c = 0, sum_y = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const double w = 2 * std::numbers::pi * frequency * double(i) / rate;
      const double si = std::sin(w), ci = std::cos(w), y = part[i];
      ss += si * si, cc += ci * ci, sc += si * ci, sy += si * y, cy += ci * y;
      sum_s += si, sum_c += ci, sum_y += y;
    }
    const double m[3][3] = {{ss, sc, sum_s}, {sc, cc, sum_c}, {sum_s, sum_c, n}};
    const double r[3] = {sy, cy, sum_y};
    const auto det = [](const double a[3][3]) {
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
    for (std::size_t i = 0; i < part.size(); ++i) {
      const double w = 2 * std::numbers::pi * frequency * double(i) / rate;
      const double fit = x[0] * std::sin(w) + x[1] * std::cos(w);
      const double e = part[i] - fit - x[2];
      signal += fit * fit;
      noise += e * e;
    }
  }
  if (noise <= 0) return signal > 0 ? 200.0 : 0.0;
  return 10 * std::log10(signal / noise);
}

}  // namespace hv::testing_support
