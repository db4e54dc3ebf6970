#pragma once
// The desktop's screen as the capture side sees it: its monitors, a fast capture of any
// area inside the screen that keeps its last image and tells which parts of it changed, a
// slower one-off capture of any area, and the mouse cursor's image and position. Pixels
// are BGRA bytes, rows top to bottom without gaps.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv::platform {

// A rectangle of the virtual screen.
struct ScreenArea {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenArea&) const = default;
};

struct ScreenMonitor {
  ScreenArea area;
  bool primary = false;
  bool operator==(const ScreenMonitor&) const = default;
};

// A rectangle of an image, in its pixels.
struct PixelRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct ScreenImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4
};

// The cursor's shape and where the pointer is, in virtual-screen coordinates.
struct CursorImage {
  std::int32_t x = 0;  // pointer position (the hot spot lies here)
  std::int32_t y = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // BGRA with premultiplied alpha, width × height × 4
  std::uint64_t serial = 0;          // changes whenever the shape changes
};

// A capture of an area of the screen that holds the latest image it took.
class FastCapture {
 public:
  virtual ~FastCapture() = default;
  virtual const ScreenArea& area() const = 0;
  // Brings the held image up to date, waiting at most `wait` for the first one. Answers
  // the parts of the image that may differ from what it held before, inside the image
  // and in its pixels: none when nothing changed, the whole image for the first one.
  // Every changed pixel lies in one of them. A failure leaves the held image as it was;
  // the capture is not usable afterwards.
  virtual std::expected<std::vector<PixelRect>, std::string> acquire(
      std::chrono::milliseconds wait) = 0;
  // Whether the screen announced a change that the next acquisition will take, known
  // without asking the display server; false when the screen announces none.
  virtual bool change_pending() = 0;
  // A descriptor that becomes readable when the screen has something to announce, for a
  // wait right after `change_pending` answered false; -1 when the screen cannot announce
  // every visible change (a moved pointer included), so that it must be looked at instead.
  virtual int change_descriptor() const = 0;
  // Empty (size 0) until an acquisition succeeded.
  virtual const ScreenImage& image() const = 0;
  // The same for drawing into it; whoever changes pixels puts them back before the next
  // acquisition, which compares against them.
  virtual ScreenImage& image() = 0;
};

// One connection to the screen, used by one thread.
class Screen {
 public:
  virtual ~Screen() = default;
  // False once the connection is gone for good (the display server went away): every
  // call fails from then on, and only a newly opened screen can work again.
  virtual bool connected() const = 0;
  // In the system's order; an error when the screen cannot be asked.
  virtual std::expected<std::vector<ScreenMonitor>, std::string> monitors() = 0;
  // Any area that lies inside the screen.
  virtual std::expected<std::unique_ptr<FastCapture>, std::string> open_fast_capture(
      const ScreenArea& area) = 0;
  // Any area; parts outside the screen come out black.
  virtual std::expected<ScreenImage, std::string> capture_area(const ScreenArea& area) = 0;
  // None while the cursor is hidden.
  virtual std::expected<std::optional<CursorImage>, std::string> cursor() = 0;
};

// Opens a screen connection for the calling thread.
using ScreenOpener = std::function<std::expected<std::unique_ptr<Screen>, std::string>()>;

}  // namespace hv::platform
