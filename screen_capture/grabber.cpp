#include "screen_capture/grabber.hpp"

#include "screen_capture/cursor.hpp"
#include "screen_capture/scale.hpp"

namespace hv::screen_capture {

std::expected<BgraFrame, CaptureError> fit_target_size(platform::Screen& screen,
                                                       const CaptureSettings& request) {
  auto rect = selected_monitor_rect(screen, request.monitor);
  if (!rect) return std::unexpected(rect.error());
  auto image = screen.capture_area(screen_area(*rect));
  if (!image) return std::unexpected(CaptureError{CaptureError::Kind::CopyFailed, image.error()});
  BgraFrame captured{image->width, image->height, std::move(image->pixels)};
  if (auto cursor = screen.cursor(); cursor && *cursor) {
    draw_cursor(captured, rect->left, rect->top, **cursor, CursorClip::SlowPath);
  }
  const auto target =
      target_dimensions(captured.width, captured.height, request.resolution, request.scale_percent);
  if (target.width == captured.width && target.height == captured.height) return captured;
  if (captured.pixels.size() != std::size_t{captured.width} * captured.height * 4) {
    return std::unexpected(CaptureError{CaptureError::Kind::InvalidBuffer, {}});
  }
  return scale_bgra(captured.pixels, captured.width, captured.height, target.width, target.height);
}

std::expected<Grab, CaptureError> ScreenGrabber::slow_path(const CaptureSettings& request) {
  auto frame = fit_target_size(screen_, request);
  if (!frame) return std::unexpected(frame.error());
  output_ = std::move(*frame);
  backend_ = kSlowPathName;
  geometry_.reset();
  return Grab{Grab::Kind::Frame, &*output_};
}

platform::FastCapture* ScreenGrabber::ready_fast_capture(const CaptureRect& rect, bool& updated) {
  const platform::ScreenArea area = screen_area(rect);
  if (fast_ && fast_->area() != area) fast_.reset();
  const auto now = clock_.monotonic();
  if (!fast_) {
    if (retry_at_ && now < *retry_at_) return nullptr;
    auto opened = screen_.open_fast_capture(area);
    if (!opened) {
      retry_at_ = now + kRetryAfterOpenFailure;
      return nullptr;
    }
    fast_ = std::move(*opened);
    retry_at_.reset();
  }
  const bool has_image = fast_->image().width != 0;
  auto acquired = fast_->acquire(has_image ? std::chrono::milliseconds(0) : kFirstImageWait);
  if (!acquired) {
    fast_.reset();
    retry_at_ = now + kRetryAfterAcquireFailure;
    return nullptr;
  }
  const platform::ScreenImage& image = fast_->image();
  if (image.width == 0) return nullptr;
  // A capture that does not deliver the monitor's size is not used this round.
  if (image.width != area.width || image.height != area.height ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    fast_.reset();
    retry_at_ = now + kRetryAfterAcquireFailure;
    return nullptr;
  }
  updated = *acquired;
  return fast_.get();
}

std::expected<Grab, CaptureError> ScreenGrabber::grab_frame(const CaptureSettings& request) {
  auto rect = selected_monitor_rect(screen_, request.monitor);
  if (!rect) return slow_path(request);
  bool updated = false;
  platform::FastCapture* fast = ready_fast_capture(*rect, updated);
  if (fast == nullptr) return slow_path(request);

  std::optional<platform::CursorImage> cursor;
  if (auto read = screen_.cursor(); read) cursor = std::move(*read);
  const CursorState cursor_now =
      cursor ? CursorState{true, cursor->serial, cursor->x, cursor->y} : CursorState{};
  const platform::ScreenImage& image = fast->image();
  const auto target =
      target_dimensions(image.width, image.height, request.resolution, request.scale_percent);
  const Geometry geometry{*rect, target.width, target.height};
  if (!updated && cursor_now == cursor_ && geometry_ == geometry && output_) {
    backend_ = kFastPathName;
    return Grab{Grab::Kind::Unchanged, &*output_};
  }
  cursor_ = cursor_now;
  geometry_ = geometry;

  const bool scaled = target.width != image.width || target.height != image.height;
  if (!output_) output_.emplace();
  BgraFrame& composed = scaled ? work_ : *output_;
  composed.width = image.width;
  composed.height = image.height;
  composed.pixels.assign(image.pixels.begin(), image.pixels.end());
  if (cursor) draw_cursor(composed, rect->left, rect->top, *cursor, CursorClip::FastPath);
  if (scaled) {
    scale_bgra_into(work_.pixels, work_.width, work_.height, target.width, target.height, *output_);
  }
  backend_ = kFastPathName;
  return Grab{Grab::Kind::Frame, &*output_};
}

}  // namespace hv::screen_capture
