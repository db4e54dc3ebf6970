#pragma once
// The screen grabber of a stream: one picture of the selected monitor per call, from the
// fast capture while it works and from the slow capture otherwise, with the cursor drawn
// in and brought to the target size; and whether, and where, anything visible changed
// since the last answer. Used by the stream thread only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "platform/screen.hpp"
#include "screen_capture/capture_error.hpp"
#include "screen_capture/capture_settings.hpp"
#include "screen_capture/cursor.hpp"
#include "screen_capture/frame.hpp"
#include "screen_capture/monitors.hpp"

namespace hv::screen_capture {

// Names of the capture paths in the stream's summary, named for what they are on X11:
// shared-memory capture of the damaged screen, and a plain XGetImage read.
inline constexpr std::string_view kFastPathName = "xshm";
inline constexpr std::string_view kSlowPathName = "xgetimage";

struct Grab {
  enum class Kind : std::uint8_t { Unchanged, Frame };
  Kind kind = Kind::Frame;
  // The grabber's picture; valid until its next call.
  const BgraFrame* frame = nullptr;
  // The desktop area the picture shows, when the selector named one that exists.
  std::optional<CaptureRect> area;
  // Frame: the parts of the picture that may differ from the previous answer's (every
  // changed pixel lies in one of them); the whole picture after a size change or a slow
  // capture. Valid until the next call.
  std::span<const platform::PixelRect> changed;
};

// The slow path: the selected monitor at full size with the cursor, brought to the
// request's target size.
std::expected<BgraFrame, CaptureError> fit_target_size(platform::Screen& screen,
                                                       const CaptureSettings& request);

class ScreenGrabber {
 public:
  static constexpr std::chrono::seconds kRetryAfterOpenFailure{3};
  static constexpr std::chrono::seconds kRetryAfterAcquireFailure{1};
  static constexpr std::chrono::milliseconds kFirstImageWait{100};

  explicit ScreenGrabber(platform::Screen& screen, const core::Clock& clock = core::system_clock())
      : screen_(screen), clock_(clock) {}

  // Reads the request's monitor, resolution and scalePercent. On failure the previous
  // picture and path stay.
  std::expected<Grab, CaptureError> grab_frame(const CaptureSettings& request);

  // The path of the last picture: kFastPathName or kSlowPathName; empty before the first.
  std::string_view backend() const { return backend_; }

  // Whether the screen announced a change since the last call, known without asking the
  // display server (false when it announces none): the stream then need not wait for its
  // next frame time after an idle spell.
  bool change_pending() const { return fast_ && fast_->change_pending(); }
  // What to wait on for the screen's next announcement, right after `change_pending`
  // answered false; -1 while the screen announces nothing and must be looked at.
  int change_descriptor() const { return fast_ ? fast_->change_descriptor() : -1; }

 private:
  struct Geometry {
    CaptureRect rect;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    bool operator==(const Geometry&) const = default;
  };
  struct CursorState {
    bool visible = false;
    std::uint64_t serial = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const CursorState&) const = default;
  };

  // The cursor is drawn straight into the fast capture's image, and the pixels under it
  // are put back before the next acquisition: no copy of the whole picture per frame.
  struct SavedPixels {
    PixelArea area;
    std::vector<std::uint8_t> pixels;
  };

  std::expected<Grab, CaptureError> slow_path(const CaptureSettings& request,
                                              std::optional<CaptureRect> area);
  // The fast capture of `rect` holding an image, or none when this round goes the slow
  // way; `changes` gets the parts of its image that changed.
  platform::FastCapture* ready_fast_capture(const CaptureRect& rect,
                                            std::vector<platform::PixelRect>& changes);
  void draw_cursor_keeping_pixels(BgraFrame& image, const platform::CursorImage& cursor,
                                  const CaptureRect& rect);
  // Answers where the cursor was drawn.
  std::optional<PixelArea> restore_pixels_under_cursor();
  // The whole of `frame` as the changed part.
  std::span<const platform::PixelRect> whole(const BgraFrame& frame);

  platform::Screen& screen_;
  const core::Clock& clock_;
  std::unique_ptr<platform::FastCapture> fast_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  CursorState cursor_;
  // Set only while the last picture came from the fast capture.
  std::optional<Geometry> geometry_;
  std::optional<SavedPixels> under_cursor_;
  // The slow path's picture, or the fast one brought to the target size.
  BgraFrame output_;
  std::string_view backend_;
  std::vector<platform::PixelRect> changed_;
};

}  // namespace hv::screen_capture
