#pragma once
// A screen for tests: a picture of the whole virtual screen that the test paints, its
// monitors, a cursor, failures on demand and counts of what was asked. Painting reports
// damage as a display server does: a fast capture reads only what was painted since its
// last acquisition (everything after `reset`, and everything every time while damage
// reports are off). The test keeps the shared state and changes it while the code under
// test holds the screen.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen.hpp"

namespace hv::platform::fake {

struct FakeScreenState {
  std::mutex lock;
  // The virtual screen's picture; `desktop_area` is where it lies.
  ScreenArea desktop_area;
  ScreenImage desktop;
  std::vector<ScreenMonitor> monitors;
  std::optional<CursorImage> cursor;
  // Failures to report while set.
  std::optional<std::string> monitors_error;
  std::optional<std::string> open_error;
  std::optional<std::string> acquire_error;
  std::optional<std::string> capture_error;
  // The screens open now report their connection gone (and every call fails); screens
  // opened afterwards work.
  bool connection_lost = false;
  // The first acquisition of each fast capture finds no image yet.
  bool first_acquire_times_out = false;
  // Off: like a server without the Damage extension.
  bool reports_damage = true;
  // Areas painted, in order; a capture remembers how far it has read them.
  std::vector<ScreenArea> damage;
  // Grows at each `reset`: captures then read their whole area.
  int generation = 0;
  int opens = 0;
  int acquires = 0;
  // Acquisitions that read pixels, and how many they read.
  int grabs = 0;
  std::uint64_t grabbed_pixels = 0;
  int slow_captures = 0;

  // A desktop of one colour with these monitors; the picture covers their bounds.
  void reset(std::vector<ScreenMonitor> list) {
    monitors = std::move(list);
    std::int64_t l = 0, t = 0, r = 1, b = 1;
    if (!monitors.empty()) {
      l = t = INT64_MAX;
      r = b = INT64_MIN;
    }
    for (const auto& m : monitors) {
      l = std::min<std::int64_t>(l, m.area.left);
      t = std::min<std::int64_t>(t, m.area.top);
      r = std::max<std::int64_t>(r, m.area.left + static_cast<std::int64_t>(m.area.width));
      b = std::max<std::int64_t>(b, m.area.top + static_cast<std::int64_t>(m.area.height));
    }
    desktop_area = {static_cast<std::int32_t>(l), static_cast<std::int32_t>(t),
                    static_cast<std::uint32_t>(r - l), static_cast<std::uint32_t>(b - t)};
    desktop.width = desktop_area.width;
    desktop.height = desktop_area.height;
    desktop.pixels.assign(std::size_t{desktop.width} * desktop.height * 4, 0x40);
    ++generation;
  }

  // Paints a rectangle of the virtual screen (clipped to the picture).
  void fill(ScreenArea area, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    damage.push_back(area);
    for (std::int64_t y = area.top; y < area.top + static_cast<std::int64_t>(area.height); ++y) {
      for (std::int64_t x = area.left; x < area.left + static_cast<std::int64_t>(area.width); ++x) {
        const std::int64_t px = x - desktop_area.left, py = y - desktop_area.top;
        if (px < 0 || py < 0 || px >= desktop.width || py >= desktop.height) continue;
        auto* p = &desktop.pixels[(static_cast<std::size_t>(py) * desktop.width +
                                   static_cast<std::size_t>(px)) *
                                  4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0xff;
      }
    }
  }

  // The picture's pixels under `area`; black outside it.
  ScreenImage copy(const ScreenArea& area) const {
    ScreenImage out{area.width, area.height,
                    std::vector<std::uint8_t>(std::size_t{area.width} * area.height * 4, 0)};
    for (std::uint32_t y = 0; y < area.height; ++y) {
      for (std::uint32_t x = 0; x < area.width; ++x) {
        const std::int64_t px = area.left + static_cast<std::int64_t>(x) - desktop_area.left;
        const std::int64_t py = area.top + static_cast<std::int64_t>(y) - desktop_area.top;
        if (px < 0 || py < 0 || px >= desktop.width || py >= desktop.height) continue;
        std::copy_n(&desktop.pixels[(static_cast<std::size_t>(py) * desktop.width +
                                     static_cast<std::size_t>(px)) *
                                    4],
                    4, &out.pixels[(std::size_t{y} * area.width + x) * 4]);
      }
    }
    return out;
  }
};

class FakeFastCapture final : public FastCapture {
 public:
  FakeFastCapture(std::shared_ptr<FakeScreenState> state, ScreenArea area)
      : state_(std::move(state)), area_(area), generation_(state_->generation) {}
  const ScreenArea& area() const override { return area_; }
  std::expected<std::vector<PixelRect>, std::string> acquire(std::chrono::milliseconds) override {
    std::lock_guard guard(state_->lock);
    ++state_->acquires;
    if (state_->connection_lost) return std::unexpected(std::string("connection lost"));
    if (state_->acquire_error) return std::unexpected(*state_->acquire_error);
    if (state_->first_acquire_times_out && !waited_) {
      waited_ = true;
      return std::vector<PixelRect>{};
    }
    const bool first = image_.width == 0;
    const bool whole = first || !state_->reports_damage || generation_ != state_->generation;
    if (!whole && seen_ == state_->damage.size()) return std::vector<PixelRect>{};
    std::vector<PixelRect> reads;
    if (whole) {
      reads.push_back({0, 0, area_.width, area_.height});
    } else {
      for (std::size_t i = seen_; i < state_->damage.size(); ++i) {
        if (auto r = clip(state_->damage[i])) reads.push_back(*r);
      }
    }
    seen_ = state_->damage.size();
    generation_ = state_->generation;
    ++state_->grabs;
    if (first) image_ = {area_.width, area_.height, std::vector<std::uint8_t>(pixels(area_) * 4)};
    std::vector<PixelRect> changed;
    for (const PixelRect& r : reads) {
      state_->grabbed_pixels += std::uint64_t{r.width} * r.height;
      const ScreenImage now =
          state_->copy({area_.left + static_cast<std::int32_t>(r.left),
                        area_.top + static_cast<std::int32_t>(r.top), r.width, r.height});
      std::optional<std::uint32_t> top, bottom;
      for (std::uint32_t y = 0; y < r.height; ++y) {
        const auto* src = &now.pixels[std::size_t{y} * r.width * 4];
        auto* dst = &image_.pixels[(std::size_t{r.top + y} * area_.width + r.left) * 4];
        if (!first && std::equal(src, src + std::size_t{r.width} * 4, dst)) continue;
        std::copy_n(src, std::size_t{r.width} * 4, dst);
        if (!top) top = y;
        bottom = y;
      }
      if (top) changed.push_back({r.left, r.top + *top, r.width, *bottom - *top + 1});
    }
    return changed;
  }
  bool change_pending() override {
    std::lock_guard guard(state_->lock);
    return state_->reports_damage && seen_ != state_->damage.size();
  }
  // The fake is looked at every frame interval, as a screen without announcements.
  int change_descriptor() const override { return -1; }
  const ScreenImage& image() const override { return image_; }
  ScreenImage& image() override { return image_; }

 private:
  static std::size_t pixels(const ScreenArea& a) { return std::size_t{a.width} * a.height; }

  // A painted area in the image's pixels, when it touches the capture's area.
  std::optional<PixelRect> clip(const ScreenArea& a) const {
    const std::int64_t l = std::max<std::int64_t>(a.left, area_.left);
    const std::int64_t t = std::max<std::int64_t>(a.top, area_.top);
    const std::int64_t r = std::min<std::int64_t>(std::int64_t{a.left} + a.width,
                                                  std::int64_t{area_.left} + area_.width);
    const std::int64_t b = std::min<std::int64_t>(std::int64_t{a.top} + a.height,
                                                  std::int64_t{area_.top} + area_.height);
    if (r <= l || b <= t) return std::nullopt;
    return PixelRect{static_cast<std::uint32_t>(l - area_.left),
                     static_cast<std::uint32_t>(t - area_.top), static_cast<std::uint32_t>(r - l),
                     static_cast<std::uint32_t>(b - t)};
  }

  std::shared_ptr<FakeScreenState> state_;
  ScreenArea area_;
  ScreenImage image_;
  std::size_t seen_ = 0;
  int generation_ = 0;
  bool waited_ = false;
};

class FakeScreen final : public Screen {
 public:
  explicit FakeScreen(std::shared_ptr<FakeScreenState> state) : state_(std::move(state)) {
    std::lock_guard guard(state_->lock);
    state_->connection_lost = false;
  }

  bool connected() const override {
    std::lock_guard guard(state_->lock);
    return !state_->connection_lost;
  }

  std::expected<std::vector<ScreenMonitor>, std::string> monitors() override {
    std::lock_guard guard(state_->lock);
    if (state_->connection_lost) return std::unexpected(std::string("connection lost"));
    if (state_->monitors_error) return std::unexpected(*state_->monitors_error);
    return state_->monitors;
  }
  std::expected<std::unique_ptr<FastCapture>, std::string> open_fast_capture(
      const ScreenArea& area) override {
    std::lock_guard guard(state_->lock);
    ++state_->opens;
    if (state_->connection_lost) return std::unexpected(std::string("connection lost"));
    if (state_->open_error) return std::unexpected(*state_->open_error);
    const ScreenArea& d = state_->desktop_area;
    if (area.left < d.left || area.top < d.top ||
        std::int64_t{area.left} + area.width > std::int64_t{d.left} + d.width ||
        std::int64_t{area.top} + area.height > std::int64_t{d.top} + d.height) {
      return std::unexpected(std::string("area outside the screen"));
    }
    return std::make_unique<FakeFastCapture>(state_, area);
  }
  std::expected<ScreenImage, std::string> capture_area(const ScreenArea& area) override {
    std::lock_guard guard(state_->lock);
    ++state_->slow_captures;
    if (state_->connection_lost) return std::unexpected(std::string("connection lost"));
    if (state_->capture_error) return std::unexpected(*state_->capture_error);
    return state_->copy(area);
  }
  std::expected<std::optional<CursorImage>, std::string> cursor() override {
    std::lock_guard guard(state_->lock);
    if (state_->connection_lost) return std::unexpected(std::string("connection lost"));
    return state_->cursor;
  }

 private:
  std::shared_ptr<FakeScreenState> state_;
};

}  // namespace hv::platform::fake
