#pragma once
// A screen for tests: a picture of the whole virtual screen that the test paints, its
// monitors, a cursor, failures on demand and counts of what was asked. The test keeps
// the shared state and changes it while the code under test holds the screen.
#include <algorithm>
#include <memory>
#include <mutex>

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
  int opens = 0;
  int acquires = 0;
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
  }

  // Paints a rectangle of the virtual screen (clipped to the picture).
  void fill(ScreenArea area, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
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
      : state_(std::move(state)), area_(area) {}
  const ScreenArea& area() const override { return area_; }
  std::expected<bool, std::string> acquire(std::chrono::milliseconds) override {
    std::lock_guard guard(state_->lock);
    ++state_->acquires;
    if (state_->connection_lost) return std::unexpected(std::string("connection lost"));
    if (state_->acquire_error) return std::unexpected(*state_->acquire_error);
    if (state_->first_acquire_times_out && !waited_) {
      waited_ = true;
      return false;
    }
    ScreenImage now = state_->copy(area_);
    const bool updated = now.pixels != image_.pixels || image_.width == 0;
    if (updated) image_ = std::move(now);
    return updated;
  }
  const ScreenImage& image() const override { return image_; }
  ScreenImage& image() override { return image_; }

 private:
  std::shared_ptr<FakeScreenState> state_;
  ScreenArea area_;
  ScreenImage image_;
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
    if (std::ranges::none_of(state_->monitors,
                             [&](const ScreenMonitor& m) { return m.area == area; })) {
      return std::unexpected(std::string("no monitor has this area"));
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
