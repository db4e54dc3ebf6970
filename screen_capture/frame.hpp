#pragma once
// A captured picture: BGRA bytes, rows top to bottom without gaps.
#include <cstdint>
#include <vector>

namespace hv::screen_capture {

struct BgraFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Always width × height × 4 bytes.
  std::vector<std::uint8_t> pixels;
};

}  // namespace hv::screen_capture

namespace hv::screen_capture {

// One encoded 64 × 64 tile (narrower or lower on the right and bottom edges).
struct EncodedTile {
  std::vector<std::uint8_t> jpeg;
  std::uint16_t col = 0;
  std::uint16_t row = 0;
};

inline constexpr std::uint32_t kTileSize = 64;

}  // namespace hv::screen_capture
