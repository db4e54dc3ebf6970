#pragma once
// The desktop's screen as the capture side sees it: its monitors, a fast capture of one
// monitor that keeps its last image, a slower one-off capture of any area, and the mouse
// cursor's image and position. Pixels are BGRA bytes, rows top to bottom without gaps.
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

// A capture of one monitor's area that holds the latest image it took.
class FastCapture {
 public:
  virtual ~FastCapture() = default;
  virtual const ScreenArea& area() const = 0;
  // Takes the area's current image, waiting at most `wait` for one. True when the
  // image held now differs from the one held before (always true for the first one).
  // A failure leaves the held image as it was; the capture is not usable afterwards.
  virtual std::expected<bool, std::string> acquire(std::chrono::milliseconds wait) = 0;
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
  // Only for an area that is exactly one monitor's.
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
