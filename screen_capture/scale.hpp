#pragma once
// Size of the streamed picture for a monitor size, and the area-average resize to it.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "screen_capture/capture_settings.hpp"
#include "screen_capture/frame.hpp"

namespace hv::screen_capture {

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// Fits (w, h) into the resolution's box (1280 × 720 for p720, else 1920 × 1080) without enlarging,
// then applies a scale below 100 % (at least 50 %, at least 320 × 180, even sizes); no side is
// below 2.
Dimensions target_dimensions(std::uint32_t width, std::uint32_t height,
                             CaptureResolution resolution, std::uint8_t scale_percent);

struct SourceRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive
  bool operator==(const SourceRange&) const = default;
};

// For each of `dst` target indices the source range it averages.
std::vector<SourceRange> box_ranges(std::uint32_t src, std::uint32_t dst);

// Area-average resize: every output byte is the rounded mean of the source block it
// covers (alpha included). A zero size or a short source gives an all-zero picture.
BgraFrame scale_bgra(std::span<const std::uint8_t> source, std::uint32_t src_width,
                     std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height);

// The same into `out`, reusing its buffer.
void scale_bgra_into(std::span<const std::uint8_t> source, std::uint32_t src_width,
                     std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height,
                     BgraFrame& out);

// After the source changed inside `changed` (source pixels), computes again only the
// target pixels whose blocks touch it, in `out`, a resize of the source to out's size.
// Answers those target pixels; none when nothing was touched or the sizes do not fit.
std::optional<platform::PixelRect> rescale_area(std::span<const std::uint8_t> source,
                                                std::uint32_t src_width, std::uint32_t src_height,
                                                const platform::PixelRect& changed, BgraFrame& out);

}  // namespace hv::screen_capture
