#pragma once
// A deterministic picture that looks like a desktop: a gradient wallpaper, window panels
// with title bars, icons, and rows of small glyph-like strokes. Used by the tests and the
// benchmarks of the picture path.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "screen_capture/frame.hpp"

namespace hv::screen_capture::test_support {

class SyntheticDesktop {
 public:
  explicit SyntheticDesktop(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1)
      : w_(width), h_(height), state_(seed * 2654435761u + 12345u) {
    frame_.width = width;
    frame_.height = height;
    frame_.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < h_; ++y) {
      for (std::uint32_t x = 0; x < w_; ++x) {
        put(x, y, static_cast<std::uint8_t>(90 + 100 * x / std::max(w_, 1u)),
            static_cast<std::uint8_t>(40 + 80 * y / std::max(h_, 1u)),
            static_cast<std::uint8_t>(30 + 60 * (x + y) / std::max(w_ + h_, 1u)));
      }
    }
    // Task bar.
    fill(0, h_ > 40 ? h_ - 40 : 0, w_, 40, 32, 32, 40);
    // Windows: panel, title bar, text lines, an icon.
    const std::uint32_t panels = 5;
    for (std::uint32_t i = 0; i < panels; ++i) {
      std::uint32_t pw = w_ / 3 + next() % (w_ / 4 + 1), ph = h_ / 3 + next() % (h_ / 4 + 1);
      std::uint32_t px = next() % (w_ - std::min(pw, w_) + 1),
                    py = next() % (h_ - std::min(ph, h_) + 1);
      fill(px, py, pw, ph, 245, 245, 242);
      fill(px, py, pw, 28, static_cast<std::uint8_t>(200 - 20 * i), 120, 40);
      text(px + 8, py + 40, pw > 16 ? pw - 16 : 0, ph > 48 ? ph - 48 : 0);
      icon(px + pw - 48, py + 36);
    }
  }

  const BgraFrame& frame() const { return frame_; }

  // Writes new glyphs into tile (col, row), as a changed text line would.
  void retype_tile(BgraFrame& f, std::uint32_t col, std::uint32_t row) {
    BgraFrame* saved = target_;
    target_ = &f;
    const std::uint32_t x0 = col * 64, y0 = row * 64;
    fill(x0, y0, 64, 64, 250, 250, 250);
    text(x0 + 2, y0 + 2, 60, 60);
    target_ = saved;
  }

 private:
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  void put(std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    BgraFrame& f = target_ ? *target_ : frame_;
    if (x >= f.width || y >= f.height) return;
    std::uint8_t* p = f.pixels.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  }
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t b,
            std::uint8_t g, std::uint8_t r) {
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
      for (std::uint32_t x = x0; x < x0 + w; ++x) put(x, y, b, g, r);
    }
  }
  // Lines of 6 × 9 glyph cells built from strokes (stems, bars, dots), with word gaps
  // and ragged line ends, like dark text on a light panel.
  void text(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t line = 0; line + 12 <= h; line += 16) {
      const std::uint32_t len = w / 2 + next() % (w / 2 + 1);
      for (std::uint32_t cx = 0; cx + 6 <= len; cx += 7) {
        if (next() % 6 == 0) continue;  // space
        const std::uint32_t g = next();
        const std::uint8_t ink = static_cast<std::uint8_t>(30 + (g >> 28) * 4);
        auto dot = [&](std::uint32_t gx, std::uint32_t gy) {
          put(x0 + cx + gx, y0 + line + gy, ink, ink, static_cast<std::uint8_t>(ink + 10));
        };
        const std::uint32_t top = (g & 1) ? 0 : 3;  // ascender or x-height
        if (g & 2)
          for (std::uint32_t y = top; y < 9; ++y) dot(0, y);
        if (g & 4)
          for (std::uint32_t y = 3; y < 9; ++y) dot(4, y);
        if (g & 8)
          for (std::uint32_t x = 0; x < 5; ++x) dot(x, 3);
        if (g & 16)
          for (std::uint32_t x = 0; x < 5; ++x) dot(x, 8);
        if (g & 32)
          for (std::uint32_t y = 3; y < 9; ++y) dot(2, y);
        if ((g & 62) == 0) dot(2, 8);
      }
    }
  }
  void icon(std::uint32_t x0, std::uint32_t y0) {
    for (std::uint32_t y = 0; y < 32; ++y) {
      for (std::uint32_t x = 0; x < 32; ++x) {
        put(x0 + x, y0 + y, static_cast<std::uint8_t>(8 * x), static_cast<std::uint8_t>(8 * y),
            180);
      }
    }
  }

  std::uint32_t w_, h_;
  std::uint32_t state_;
  BgraFrame frame_;
  BgraFrame* target_ = nullptr;
};

// A 1920 × 1080 desktop (seed 1) with `percent` % of its 510 tiles retyped, spread over
// the screen in a fixed order.
inline BgraFrame desktop_with_changed_tiles(int percent) {
  SyntheticDesktop painter(1920, 1080, 1);
  BgraFrame f = painter.frame();
  const std::size_t total = 510, n = total * static_cast<std::size_t>(percent) / 100;
  std::vector<std::uint32_t> order(total);
  for (std::uint32_t i = 0; i < total; ++i) order[i] = i;
  std::uint32_t s = 12345;
  for (std::size_t i = total - 1; i > 0; --i) {  // fixed shuffle
    s = s * 1103515245u + 12345u;
    std::swap(order[i], order[(s >> 8) % (i + 1)]);
  }
  for (std::size_t i = 0; i < n; ++i) painter.retype_tile(f, order[i] % 30, order[i] / 30);
  return f;
}

}  // namespace hv::screen_capture::test_support
