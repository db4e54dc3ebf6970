#pragma once
// Draws the mouse cursor into a captured picture (captured pictures never contain it).
#include <cstdint>
#include <optional>

#include "platform/screen.hpp"
#include "screen_capture/frame.hpp"

namespace hv::screen_capture {

// Where the two capture paths draw the cursor. With (x, y) the cursor image's top-left
// corner in picture pixels:
//   FastPath: drawn while -128 < x < width and -128 < y < height, cut to a 128 × 128
//             square at its top-left corner;
//   SlowPath: drawn while -64 <= x <= width and -64 <= y <= height, in full.
// Either way only the part inside the picture is touched.
enum class CursorClip : std::uint8_t { FastPath, SlowPath };

inline constexpr std::int32_t kCursorSquare = 128;

// The part of a picture of `width` × `height` that the cursor covers under `clip`; none
// when it covers nothing.
using PixelArea = platform::PixelRect;
std::optional<PixelArea> cursor_area(std::uint32_t width, std::uint32_t height,
                                     std::int32_t origin_left, std::int32_t origin_top,
                                     const platform::CursorImage& cursor, CursorClip clip);

// Blends the cursor's premultiplied pixels over the picture, whose top-left pixel lies at
// (origin_left, origin_top) of the virtual screen. A cursor whose pixel buffer does not
// match its size is not drawn.
void draw_cursor(BgraFrame& frame, std::int32_t origin_left, std::int32_t origin_top,
                 const platform::CursorImage& cursor, CursorClip clip);

}  // namespace hv::screen_capture
