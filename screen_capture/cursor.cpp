#include "screen_capture/cursor.hpp"

#include <algorithm>

namespace hv::screen_capture {

void draw_cursor(BgraFrame& frame, std::int32_t origin_left, std::int32_t origin_top,
                 const platform::CursorImage& cursor, CursorClip clip) {
  if (cursor.pixels.size() != std::size_t{cursor.width} * cursor.height * 4) return;
  if (frame.pixels.size() != std::size_t{frame.width} * frame.height * 4) return;
  const std::int64_t w = frame.width, h = frame.height;
  const std::int64_t x = std::int64_t{cursor.x} - origin_left - cursor.hot_x;
  const std::int64_t y = std::int64_t{cursor.y} - origin_top - cursor.hot_y;
  std::int64_t cw = cursor.width, ch = cursor.height;
  if (clip == CursorClip::FastPath) {
    if (x <= -kCursorSquare || y <= -kCursorSquare || x >= w || y >= h) return;
    cw = std::min<std::int64_t>(cw, kCursorSquare);
    ch = std::min<std::int64_t>(ch, kCursorSquare);
  } else if (x < -64 || x > w || y < -64 || y > h) {
    return;
  }
  const std::int64_t c0 = std::max<std::int64_t>(0, -x), c1 = std::min(cw, w - x);
  const std::int64_t r0 = std::max<std::int64_t>(0, -y), r1 = std::min(ch, h - y);
  for (std::int64_t r = r0; r < r1; ++r) {
    const std::uint8_t* src =
        cursor.pixels.data() + (static_cast<std::size_t>(r) * cursor.width) * 4;
    std::uint8_t* dst = frame.pixels.data() + static_cast<std::size_t>((y + r) * w + x) * 4;
    for (std::int64_t c = c0; c < c1; ++c) {
      const std::uint8_t* s = src + c * 4;
      std::uint8_t* d = dst + c * 4;
      const unsigned keep = 255u - s[3];
      for (int k = 0; k < 3; ++k) {
        const unsigned v = s[k] + (d[k] * keep + 127u) / 255u;
        d[k] = static_cast<std::uint8_t>(std::min(v, 255u));
      }
    }
  }
}

}  // namespace hv::screen_capture
