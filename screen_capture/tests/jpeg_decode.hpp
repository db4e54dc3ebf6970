/*
 * Decodes a JPEG into packed four-byte pixels and measures how far two pictures differ, so that
 * tests can judge lossy output by a threshold instead of exact bytes. A test passes the decoded
 * bytes and its source picture, both in BGR order, to the second helper.
 */
#pragma once
// Test helpers: decode a JPEG back to BGRX with TurboJPEG and compare pictures.
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "screen_capture/frame.hpp"

namespace hv::screen_capture::test_support {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> bgrx;
};

inline std::optional<DecodedJpeg> decode_jpeg(std::span<const std::uint8_t> jpeg) {
  // The deleter frees the decompressor on each return path.
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
  if (!h) return std::nullopt;
  DecodedJpeg out;
  int colorspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  // The header comes first because its width and height size the output buffer.
  if (tjDecompressHeader3(h.get(), data, jpeg.size(), &out.width, &out.height, &out.subsampling,
                          &colorspace) != 0) {
    return std::nullopt;
  }
  out.bgrx.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  // Pitch 0 means rows without padding, the layout psnr_bgr expects.
  if (tjDecompress2(h.get(), data, jpeg.size(), out.bgrx.data(), out.width, 0, out.height,
                    TJPF_BGRX, 0) != 0) {
    return std::nullopt;
  }
  return out;
}

// Peak signal-to-noise ratio over the colour bytes (alpha ignored), in dB.
inline double psnr_bgr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double se = 0;
  std::size_t n = 0;
  // Stops at the shorter input and skips an incomplete last pixel.
  for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    for (int c = 0; c < 3; ++c, ++n) {
      const double d = static_cast<double>(a[i + c]) - b[i + c];
      se += d * d;
    }
  }
  if (n == 0) return 0;
  // Identical pictures would divide by zero, so they get a fixed high value.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

}  // namespace hv::screen_capture::test_support
