/*
 * Finds which part of the picture the cursor covers and blends its pixels there. draw_cursor
 * relies on cursor_area for clipping and for the check of the cursor's buffer size, so its pixel
 * loops run without bounds checks of their own. Both must therefore get the same origin and clip.
 */
#include "screen_capture/cursor.hpp"

#include <algorithm>

namespace hv::screen_capture {

std::optional<PixelArea> cursor_area(std::uint32_t width, std::uint32_t height,
                                     std::int32_t origin_left, std::int32_t origin_top,
                                     const platform::CursorImage& cursor, CursorClip clip) {
  if (cursor.pixels.size() != std::size_t{cursor.width} * cursor.height * 4) return std::nullopt;
  // Signed 64-bit values let the corner go negative and keep the subtractions from overflowing at
  // extreme screen positions.
  const std::int64_t w = width, h = height;
  const std::int64_t x = std::int64_t{cursor.x} - origin_left - cursor.hot_x;
  const std::int64_t y = std::int64_t{cursor.y} - origin_top - cursor.hot_y;
  std::int64_t cw = cursor.width, ch = cursor.height;
  if (clip == CursorClip::FastPath) {
    if (x <= -kCursorSquare || y <= -kCursorSquare || x >= w || y >= h) return std::nullopt;
    cw = std::min<std::int64_t>(cw, kCursorSquare);
    ch = std::min<std::int64_t>(ch, kCursorSquare);
  } else if (x < -64 || x > w || y < -64 || y > h) {
    return std::nullopt;
  }
  // Cuts the cursor to the picture: with x = -10 and a width of 32, left is 0 and right 22, so 22
  // columns remain and drawing starts at cursor column 10. A cursor just touching the edge, such
  // as x = w, leaves nothing.
  const std::int64_t left = std::max<std::int64_t>(x, 0), right = std::min(x + cw, w);
  const std::int64_t top = std::max<std::int64_t>(y, 0), bottom = std::min(y + ch, h);
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelArea{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                   static_cast<std::uint32_t>(right - left),
                   static_cast<std::uint32_t>(bottom - top)};
}

void draw_cursor(BgraFrame& frame, std::int32_t origin_left, std::int32_t origin_top,
                 const platform::CursorImage& cursor, CursorClip clip) {
  // The row pointers below are computed from width and height, so a buffer of another size would
  // be overrun.
  if (frame.pixels.size() != std::size_t{frame.width} * frame.height * 4) return;
  const auto area = cursor_area(frame.width, frame.height, origin_left, origin_top, cursor, clip);
  if (!area) return;
  // The cursor pixel over the area's top-left picture pixel.
  const std::int64_t cx0 = std::int64_t{area->left} + origin_left + cursor.hot_x - cursor.x;
  const std::int64_t cy0 = std::int64_t{area->top} + origin_top + cursor.hot_y - cursor.y;
  for (std::uint32_t r = 0; r < area->height; ++r) {
    const std::uint8_t* src =
        cursor.pixels.data() +
        (static_cast<std::size_t>(cy0 + r) * cursor.width + static_cast<std::size_t>(cx0)) * 4;
    std::uint8_t* dst =
        frame.pixels.data() + (std::size_t{area->top + r} * frame.width + area->left) * 4;
    for (std::uint32_t c = 0; c < area->width; ++c) {
      const std::uint8_t* s = src + std::size_t{c} * 4;
      std::uint8_t* d = dst + std::size_t{c} * 4;
      // The source colour is already multiplied by its alpha, so only the picture is scaled:
      // colour 100 with alpha 128 over 200 gives 100 + 100 = 200. The min catches colours larger
      // than their alpha permits. The picture's fourth byte stays as it was.
      const unsigned keep = 255u - s[3];
      for (int k = 0; k < 3; ++k) {
        const unsigned v = s[k] + (d[k] * keep + 127u) / 255u;
        d[k] = static_cast<std::uint8_t>(std::min(v, 255u));
      }
    }
  }
}

}  // namespace hv::screen_capture
