#include "platform/linux/x11/x_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "platform/linux/x11/x_display.hpp"
#include "screen_capture/grabber.hpp"
#include "testing/x_desktop.hpp"

namespace hv::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kBackground = 0x202020;

// An Xvfb of 1280 × 800 split into two RandR monitors of 640 × 800, the right one
// primary, with a window over the whole screen to draw in.
std::unique_ptr<testing::XDesktop> two_monitor_desktop() {
  return testing::XDesktop::start(
      1280, 800, {{"left", 0, 0, 640, 800, false}, {"right", 640, 0, 640, 800, true}}, kBackground);
}

unsigned long rgb_at(const ScreenImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[0];
}

TEST(X11Screen, ListsBothRandrMonitorsWithGeometryAndPrimaryFlag) {
  auto desktop = two_monitor_desktop();
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  auto monitors = (*screen)->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  const ScreenMonitor left{{0, 0, 640, 800}, false}, right{{640, 0, 640, 800}, true};
  EXPECT_TRUE(std::ranges::find(*monitors, left) != monitors->end());
  EXPECT_TRUE(std::ranges::find(*monitors, right) != monitors->end());

  // The capture side's view: indices in order, "primary" is the right one.
  auto listed = screen_capture::list_monitors(**screen);
  ASSERT_TRUE(listed);
  EXPECT_EQ(screen_capture::resolve_monitor_selector(*listed, "primary"),
            (screen_capture::CaptureRect{640, 0, 640, 800}));
  EXPECT_EQ(screen_capture::resolve_monitor_selector(*listed, "all"),
            (screen_capture::CaptureRect{0, 0, 1280, 800}));
}

TEST(X11Screen, FastAndSlowCaptureReturnThePixelsDrawnOnEachMonitor) {
  auto desktop = two_monitor_desktop();
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  desktop->fill(100, 200, 50, 40, 0xff0000);       // left monitor
  desktop->fill(640 + 300, 10, 30, 60, 0x00ff00);  // right monitor
  desktop->fill(639, 500, 2, 2, 0x0000ff);         // across the border
  desktop->sync();
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();

  struct Probe {
    std::uint32_t x, y;
    unsigned long rgb;
  };
  struct Case {
    const char* name;
    ScreenArea area;
    std::vector<Probe> probes;
  } cases[] = {
      {"left",
       {0, 0, 640, 800},
       {{100, 200, 0xff0000}, {149, 239, 0xff0000}, {150, 200, kBackground}, {639, 500, 0x0000ff}}},
      {"right",
       {640, 0, 640, 800},
       {{300, 10, 0x00ff00}, {329, 69, 0x00ff00}, {300, 70, kBackground}, {0, 501, 0x0000ff}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = (*screen)->open_fast_capture(c.area);
    ASSERT_TRUE(fast) << fast.error();
    auto first = (*fast)->acquire(100ms);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    auto slow = (*screen)->capture_area(c.area);
    ASSERT_TRUE(slow) << slow.error();
    const ScreenImage* fast_image = &(*fast)->image();
    for (const ScreenImage* image : {fast_image, &std::as_const(*slow)}) {
      ASSERT_EQ(image->width, 640u);
      ASSERT_EQ(image->height, 800u);
      for (const auto& p : c.probes)
        EXPECT_EQ(rgb_at(*image, p.x, p.y), p.rgb) << p.x << "," << p.y;
    }
    auto again = (*fast)->acquire(0ms);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "nothing changed";
  }

  // A change is seen by the next acquisition of an open capture.
  auto fast = (*screen)->open_fast_capture({0, 0, 640, 800});
  ASSERT_TRUE(fast);
  ASSERT_TRUE((*fast)->acquire(100ms));
  desktop->fill(5, 5, 3, 3, 0xffffff);
  desktop->sync();
  auto changed = (*fast)->acquire(0ms);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(rgb_at((*fast)->image(), 6, 6), 0xffffffu);

  // Only a monitor's own area has a fast capture; the slow one reads any area and
  // leaves what lies outside the screen black.
  EXPECT_FALSE((*screen)->open_fast_capture({0, 0, 1280, 800}));
  auto beyond = (*screen)->capture_area({1270, 790, 20, 20});
  ASSERT_TRUE(beyond) << beyond.error();
  EXPECT_EQ(rgb_at(*beyond, 5, 5), kBackground);
  EXPECT_EQ(rgb_at(*beyond, 15, 15), 0u);
}

TEST(X11Screen, CursorOverlayDrawsTheDefinedCursorAtThePointerClippedAtTheEdge) {
  auto desktop = two_monitor_desktop();
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  Display* d = desktop->display();
  // A 16 × 16 cursor: a solid square, hot spot at its centre.
  Pixmap shape = XCreatePixmap(d, desktop->window(), 16, 16, 1);
  GC mono = XCreateGC(d, shape, 0, nullptr);
  XSetForeground(d, mono, 1);
  XFillRectangle(d, shape, mono, 0, 0, 16, 16);
  XColor red{}, black{};
  red.red = 0xffff;
  red.flags = black.flags = DoRed | DoGreen | DoBlue;
  Cursor cursor = XCreatePixmapCursor(d, shape, shape, &red, &black, 8, 8);
  XDefineCursor(d, desktop->window(), cursor);
  XFreeGC(d, mono);
  XFreePixmap(d, shape);

  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  screen_capture::ScreenGrabber grabber(**screen);
  auto request = screen_capture::default_capture_settings();  // the right monitor

  struct Case {
    const char* name;
    int x, y;                                                // pointer position on the screen
    std::uint32_t first_col, last_col, first_row, last_row;  // red in the picture
  } cases[] = {
      {"inside", 640 + 100, 300, 92, 107, 292, 307},
      {"right edge", 1279, 400, 631, 639, 392, 407},
      {"bottom edge", 700, 799, 52, 67, 791, 799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, c.x, c.y);
    XSync(d, False);
    auto cursor_image = (*screen)->cursor();
    ASSERT_TRUE(cursor_image) << cursor_image.error();
    ASSERT_TRUE(*cursor_image);
    EXPECT_EQ((*cursor_image)->x, c.x);
    EXPECT_EQ((*cursor_image)->width, 16u);
    auto grab = grabber.grab_frame(request);
    ASSERT_TRUE(grab) << grab.error().text();
    const auto& f = *grab->frame;
    ASSERT_EQ(f.width, 640u);
    const ScreenImage picture{f.width, f.height, f.pixels};
    EXPECT_EQ(rgb_at(picture, c.first_col, c.first_row), 0xff0000u);
    EXPECT_EQ(rgb_at(picture, c.last_col, c.last_row), 0xff0000u);
    EXPECT_EQ(rgb_at(picture, c.first_col - 1, c.first_row), kBackground);
    EXPECT_EQ(rgb_at(picture, c.first_col, c.first_row - 1), kBackground);
    // The screen itself holds no cursor: the overlay is ours.
    auto raw = (*screen)->capture_area({640, 0, 640, 800});
    ASSERT_TRUE(raw);
    EXPECT_EQ(rgb_at(*raw, c.first_col, c.first_row), kBackground);
  }
  XFreeCursor(d, cursor);
}

}  // namespace
}  // namespace hv::platform::x11
