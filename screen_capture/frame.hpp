#pragma once
// A captured picture: BGRA bytes, rows top to bottom without gaps, width × height × 4
// bytes. The screen's own picture type, so that a capture is used without a copy.
#include <cstdint>
#include <vector>

#include "platform/screen.hpp"

namespace hv::screen_capture {

using BgraFrame = platform::ScreenImage;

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
