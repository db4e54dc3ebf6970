#include "screen_capture/grabber.hpp"

#include <cstring>

#include "screen_capture/cursor.hpp"
#include "screen_capture/scale.hpp"

namespace hv::screen_capture {

std::expected<BgraFrame, CaptureError> fit_target_size(platform::Screen& screen,
                                                       const CaptureSettings& request) {
  auto rect = selected_monitor_rect(screen, request.monitor);
  if (!rect) return std::unexpected(rect.error());
  auto captured = screen.capture_area(screen_area(*rect));
  if (!captured) {
    return std::unexpected(CaptureError{CaptureError::Kind::CopyFailed, captured.error()});
  }
  if (auto cursor = screen.cursor(); cursor && *cursor) {
    draw_cursor(*captured, rect->left, rect->top, **cursor, CursorClip::SlowPath);
  }
  const auto target = target_dimensions(captured->width, captured->height, request.resolution,
                                        request.scale_percent);
  if (target.width == captured->width && target.height == captured->height) {
    return std::move(*captured);
  }
  if (captured->pixels.size() != std::size_t{captured->width} * captured->height * 4) {
    return std::unexpected(CaptureError{CaptureError::Kind::InvalidBuffer, {}});
  }
  return scale_bgra(captured->pixels, captured->width, captured->height, target.width,
                    target.height);
}

std::expected<Grab, CaptureError> ScreenGrabber::slow_path(const CaptureSettings& request,
                                                           std::optional<CaptureRect> area) {
  auto frame = fit_target_size(screen_, request);
  if (!frame) return std::unexpected(frame.error());
  output_ = std::move(*frame);
  backend_ = kSlowPathName;
  geometry_.reset();
  return Grab{Grab::Kind::Frame, &output_, area, whole(output_)};
}

std::span<const platform::PixelRect> ScreenGrabber::whole(const BgraFrame& frame) {
  changed_.assign(1, {0, 0, frame.width, frame.height});
  return changed_;
}

void ScreenGrabber::draw_cursor_keeping_pixels(BgraFrame& image,
                                               const platform::CursorImage& cursor,
                                               const CaptureRect& rect) {
  const auto area =
      cursor_area(image.width, image.height, rect.left, rect.top, cursor, CursorClip::FastPath);
  if (!area) return;
  SavedPixels saved{*area, {}};
  saved.pixels.resize(std::size_t{area->width} * area->height * 4);
  for (std::uint32_t r = 0; r < area->height; ++r) {
    std::memcpy(&saved.pixels[std::size_t{r} * area->width * 4],
                &image.pixels[(std::size_t{area->top + r} * image.width + area->left) * 4],
                std::size_t{area->width} * 4);
  }
  under_cursor_ = std::move(saved);
  draw_cursor(image, rect.left, rect.top, cursor, CursorClip::FastPath);
}

std::optional<PixelArea> ScreenGrabber::restore_pixels_under_cursor() {
  if (!under_cursor_) return std::nullopt;
  const PixelArea drawn = under_cursor_->area;
  if (fast_) {
    BgraFrame& image = fast_->image();
    const PixelArea& area = under_cursor_->area;
    if (area.left + area.width <= image.width && area.top + area.height <= image.height) {
      for (std::uint32_t r = 0; r < area.height; ++r) {
        std::memcpy(&image.pixels[(std::size_t{area.top + r} * image.width + area.left) * 4],
                    &under_cursor_->pixels[std::size_t{r} * area.width * 4],
                    std::size_t{area.width} * 4);
      }
    }
  }
  under_cursor_.reset();
  return drawn;
}

platform::FastCapture* ScreenGrabber::ready_fast_capture(
    const CaptureRect& rect, std::vector<platform::PixelRect>& changes) {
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
  changes = std::move(*acquired);
  return fast_.get();
}

std::expected<Grab, CaptureError> ScreenGrabber::grab_frame(const CaptureSettings& request) {
  const std::optional<PixelArea> cursor_before = restore_pixels_under_cursor();
  auto rect = selected_monitor_rect(screen_, request.monitor);
  if (!rect) return slow_path(request, std::nullopt);
  std::vector<platform::PixelRect> changes;
  platform::FastCapture* fast = ready_fast_capture(*rect, changes);
  if (fast == nullptr) return slow_path(request, *rect);

  std::optional<platform::CursorImage> cursor;
  if (auto read = screen_.cursor(); read) cursor = std::move(*read);
  const CursorState cursor_now =
      cursor ? CursorState{true, cursor->serial, cursor->x, cursor->y} : CursorState{};
  BgraFrame& image = fast->image();
  const auto target =
      target_dimensions(image.width, image.height, request.resolution, request.scale_percent);
  const Geometry geometry{*rect, target.width, target.height};
  const bool scaled = target.width != image.width || target.height != image.height;
  const bool same_geometry = geometry_ == geometry;
  const bool cursor_moved = cursor_now != cursor_;
  cursor_ = cursor_now;
  geometry_ = geometry;
  backend_ = kFastPathName;
  if (cursor) draw_cursor_keeping_pixels(image, *cursor, *rect);
  if (same_geometry && changes.empty() && !cursor_moved) {
    return Grab{Grab::Kind::Unchanged, scaled ? &output_ : &image, *rect, {}};
  }
  if (!same_geometry) {
    if (scaled) {
      scale_bgra_into(image.pixels, image.width, image.height, target.width, target.height,
                      output_);
    }
    const BgraFrame& picture = scaled ? output_ : image;
    return Grab{Grab::Kind::Frame, &picture, *rect, whole(picture)};
  }
  // A moved or reshaped cursor changes where it was and where it is.
  if (cursor_moved) {
    if (cursor_before) changes.push_back(*cursor_before);
    if (under_cursor_) changes.push_back(under_cursor_->area);
  }
  if (!scaled) {
    changed_ = std::move(changes);
    return Grab{Grab::Kind::Frame, &image, *rect, changed_};
  }
  changed_.clear();
  for (const auto& part : changes) {
    if (auto target_part = rescale_area(image.pixels, image.width, image.height, part, output_)) {
      changed_.push_back(*target_part);
    }
  }
  return Grab{Grab::Kind::Frame, &output_, *rect, changed_};
}

}  // namespace hv::screen_capture
