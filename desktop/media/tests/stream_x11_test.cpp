// The host stream on a real X display: the operator's picture, rebuilt from the screen
// messages, matches the screen after each kind of change.
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/media/tests/stream_harness.hpp"
#include "input_control/frames.hpp"
#include "input_control/injection.hpp"
#include "platform/linux/x11/x_display.hpp"
#include "platform/linux/x11/x_screen.hpp"
#include "platform/linux/x11/xtest_injector.hpp"
#include "screen_capture/scale.hpp"
#include "testing/log_capture.hpp"
#include "testing/x_desktop.hpp"
#include "testing/x_input_state.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::StreamHarness;

// 640 × 480 split into a left monitor of 400 and a primary right one of 240 pixels, with
// a window over both to draw in and an invisible cursor.
std::unique_ptr<hv::testing::XDesktop> two_monitor_desktop() {
  auto desktop = hv::testing::XDesktop::start(
      640, 480, {{"left", 0, 0, 400, 480, false}, {"right", 400, 0, 240, 480, true}});
  if (!desktop) return nullptr;
  Display* d = desktop->display();
  Pixmap empty = XCreatePixmap(d, desktop->window(), 1, 1, 1);
  XColor black{};
  Cursor blank = XCreatePixmapCursor(d, empty, empty, &black, &black, 0, 0);
  XDefineCursor(d, desktop->window(), blank);
  XFreePixmap(d, empty);
  XWarpPointer(d, 0, desktop->window(), 0, 0, 0, 0, 10, 10);
  return desktop;
}

// Vertical bands of colour over the whole screen; `shift` changes every colour.
void paint_stripes(hv::testing::XDesktop& desktop, unsigned shift) {
  for (int i = 0; i < 16; ++i) {
    const unsigned long v = (static_cast<unsigned long>(i) * 16 + shift) & 0xff;
    desktop.fill(i * 40, 0, 40, 480, (v << 16) | ((255 - v) << 8) | ((v * 3) & 0xff));
  }
  desktop.sync();
}

// PSNR of the whole picture and the worst mean difference of one 64 × 64 tile.
struct Match {
  double psnr = 0;
  double worst_tile = 0;
};

Match compare(const testing::Canvas& canvas, platform::Screen& reference,
              const platform::ScreenArea& area) {
  auto shot = reference.capture_area(area);
  EXPECT_TRUE(shot);
  if (!shot || canvas.width == 0) return {};
  auto ref = screen_capture::scale_bgra(shot->pixels, shot->width, shot->height, canvas.width,
                                        canvas.height);
  Match m;
  m.psnr = screen_capture::test_support::psnr_bgr(canvas.bgrx, ref.pixels);
  for (std::uint32_t ty = 0; ty * 64 < canvas.height; ++ty) {
    for (std::uint32_t tx = 0; tx * 64 < canvas.width; ++tx) {
      double sum = 0;
      std::size_t n = 0;
      for (std::uint32_t y = ty * 64; y < std::min(canvas.height, ty * 64 + 64); ++y) {
        for (std::uint32_t x = tx * 64; x < std::min(canvas.width, tx * 64 + 64); ++x) {
          for (int c = 0; c < 3; ++c, ++n) {
            const std::size_t i =
                (std::size_t{y} * canvas.width + x) * 4 + static_cast<std::size_t>(c);
            sum += std::abs(static_cast<int>(canvas.bgrx[i]) - static_cast<int>(ref.pixels[i]));
          }
        }
      }
      m.worst_tile = std::max(m.worst_tile, sum / static_cast<double>(n));
    }
  }
  return m;
}

TEST(HostStreamX11, OperatorPictureFollowsTheScreen) {
  auto desktop = two_monitor_desktop();
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  paint_stripes(*desktop, 0);
  auto reference = platform::x11::open_x_screen(desktop->name());
  ASSERT_TRUE(reference) << reference.error();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(platform::x11::x_screen_opener(desktop->name())));
  const platform::ScreenArea right{400, 0, 240, 480}, left{0, 0, 400, 480};
  // Whether the picture has the shape of `area`, to a pixel: a host that encodes slowly
  // sends it scaled down (to 80 % under load), so its width alone does not tell.
  const auto shows = [&](const platform::ScreenArea& area) {
    const auto width = static_cast<std::int64_t>(h.canvas.width);
    const auto height = static_cast<std::int64_t>(h.canvas.height);
    return width != 0 && std::abs(width * area.height - height * area.width) <=
                             static_cast<std::int64_t>(std::max(area.width, area.height));
  };

  // What the test drew comes in as tiles: the picture is received until it matches the
  // screen (bounded), so that a slow host only takes longer.
  auto expect_match = [&](const char* what, const platform::ScreenArea& area) {
    SCOPED_TRACE(what);
    const auto matches = [](const Match& m) { return m.psnr > 30.0 && m.worst_tile < 12.0; };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    Match m;
    do {
      h.receive_for(100ms);
      m = compare(h.canvas, **reference, area);
    } while (!matches(m) && std::chrono::steady_clock::now() < deadline);
    EXPECT_GT(m.psnr, 30.0);
    EXPECT_LT(m.worst_tile, 12.0) << "a region was left stale";
  };

  expect_match("first picture", right);
  EXPECT_TRUE(shows(right)) << h.canvas.width << " x " << h.canvas.height;
  ASSERT_TRUE(h.monitors);
  EXPECT_EQ(h.monitors->monitors.size(), 2u);

  // A window moving over the monitor.
  Display* d = desktop->display();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0xe03020;
  Window moving = XCreateWindow(d, desktop->window(), 0, 0, 90, 70, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, moving);
  for (int step = 0; step < 12; ++step) {
    XMoveWindow(d, moving, 400 + step * 12, 20 + step * 30);
    desktop->sync();
    h.receive_for(40ms);
  }
  expect_match("moving window", right);

  // Text.
  desktop->fill(410, 100, 220, 200, 0xffffff);
  XSetForeground(d, desktop->gc(), 0x000000);
  for (int line = 0; line < 12; ++line) {
    const std::string text = "Satir " + std::to_string(line) + ": kopyalanan ekran";
    XDrawString(d, desktop->window(), desktop->gc(), 414, 114 + line * 15, text.c_str(),
                static_cast<int>(text.size()));
  }
  desktop->sync();
  expect_match("text", right);

  // Everything changes.
  paint_stripes(*desktop, 128);
  expect_match("full change", right);

  // Nothing changes: once the tiles sent at a lowered quality are refined, the stream
  // falls silent (a loaded host only takes longer to get there).
  EXPECT_TRUE(h.settle(1000ms)) << "the stream kept sending while nothing changed";
  expect_match("refined", right);

  // The operator switches to the left monitor (X lists the primary one first).
  auto settings = screen_capture::default_capture_settings();
  settings.monitor = "1";
  h.send(screen_capture::encode_capture_settings_frame(settings));
  // The new picture is known by its shape.
  const auto switch_deadline = std::chrono::steady_clock::now() + 15s;
  while (!shows(left) && std::chrono::steady_clock::now() < switch_deadline) {
    h.receive_for(200ms);
  }
  EXPECT_TRUE(shows(left)) << h.canvas.width << " x " << h.canvas.height;
  expect_match("monitor switch", left);
  ASSERT_TRUE(h.monitors);
  EXPECT_EQ(h.monitors->selected, "1");
}

// A desktop on a display name of its own choosing, far above the numbers Xvfb picks for
// itself, so that the name is still free when the desktop is started again.
std::unique_ptr<hv::testing::XDesktop> desktop_named(const std::string& name,
                                                     unsigned long background) {
  return hv::testing::XDesktop::start(320, 240, {}, background, name);
}

std::unique_ptr<hv::testing::XDesktop> desktop_with_own_name(unsigned long background) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = 2000 + (static_cast<int>(getpid()) * 13 + attempt * 101) % 30000;
    if (auto desktop = desktop_named(":" + std::to_string(number), background)) return desktop;
  }
  return nullptr;
}

// The host's X server goes away in the middle of a session and a new one starts under
// the same name: the program stays up, the operator is told that the host has no monitor,
// the session goes on, and the new display is captured and takes input.
TEST(HostStreamX11, DisplayThatGoesAwayAndComesBackIsPickedUpAgain) {
  testing_support::LogCapture log("debug");
  ASSERT_TRUE(log.ok());
  auto first = desktop_with_own_name(0x2040c0);
  ASSERT_TRUE(first) << "Xvfb unavailable";
  const std::string name = first->name();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  h.session().mouse_enabled->store(true);
  ASSERT_TRUE(
      h.start(platform::x11::x_screen_opener(name), platform::x11::xtest_injector_opener(name)));
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.canvas.width, 320u);
  ASSERT_TRUE(h.monitors);
  EXPECT_FALSE(h.monitors->monitors.empty());

  first->kill_server();
  auto move_to = [&](float x, float y) {
    auto frame = input_control::encode_mouse_frame(
        {.type = input_control::MouseEventType::Move, .x = x, .y = y});
    ASSERT_TRUE(frame);
    h.send(*frame);
  };
  move_to(0.5f, 0.5f);
  ASSERT_TRUE(h.receive_until([&] { return h.monitors && h.monitors->monitors.empty(); }))
      << "the operator was not told";
  h.send(screen_capture::encode_ping(77));
  ASSERT_TRUE(h.receive_until([&] {
    return std::ranges::find(h.pongs, std::uint64_t{77}) != h.pongs.end();
  })) << "the session did not go on";
  first.reset();

  auto second = desktop_named(name, 0xc04020);
  ASSERT_TRUE(second) << "Xvfb did not start again on " << name;
  ASSERT_TRUE(h.receive_until([&] {
    return h.monitors && !h.monitors->monitors.empty() && h.canvas.width == 320u &&
           h.canvas.bgrx[2] > 150 && h.canvas.bgrx[0] < 100;
  })) << "the new display's picture did not come";
  Display* d = second->display();
  const auto target = input_control::map_position(0.25f, 0.75f, {0, 0, 320, 240});
  ASSERT_TRUE(h.receive_until([&] {
    move_to(0.25f, 0.75f);
    const auto p = hv::testing::query_pointer(d);
    return p.x == target.x && p.y == target.y;
  })) << "input does not reach the new display";

  bool capture_failed = false, input_failed = false;
  for (const auto& e : log.events("hv_desktop::stream")) {
    const auto message = e.find("message")->text();
    if (message == "screen capture failed") {
      capture_failed = true;
      EXPECT_EQ(e.find("error")->text(), "ekran boyutu alınamadı");
    }
    if (message == "mouse event ignored") {
      input_failed = true;
      // Refused by the broken connection, or without a screen to aim at once it is gone.
      const auto error = e.find("error")->text();
      EXPECT_TRUE(error == "girdi olayı uygulanamadı" || error == "ekran boyutu alınamadı")
          << error;
    }
  }
  EXPECT_TRUE(capture_failed);
  EXPECT_TRUE(input_failed);
}

}  // namespace
}  // namespace hv::desktop
