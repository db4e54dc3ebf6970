/*
 * Checks the X11 screen backend against private Xvfb servers by drawing known colours, moving the
 * pointer or changing a monitor, then comparing what the backend reads with what must be there.
 * The test desktop draws over its own connection and the screen under test reads over another, so
 * a sync comes between a change and the read meant to see it. A fast capture holds its image
 * between acquisitions: the first acquire fills it, and later ones return the rectangles that
 * differ from it. The later tests put the grabber and the tile differ on top, and compare capture
 * of changed parts with full capture, with and without the Damage extension.
 */
#include "platform/linux/x11/x_screen.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/linux/x11/x_display.hpp"
#include "platform/linux/x11/xtest_injector.hpp"
#include "screen_capture/grabber.hpp"
#include "testing/damage_capture.hpp"
#include "testing/x_desktop.hpp"

// Xlib's macros clash with the headers above: it comes last.
#include <X11/Xutil.h>

namespace hv::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Dark grey and not black, so that a background pixel can be told from the zeros that capture_area
// leaves outside the screen.
constexpr unsigned long kBackground = 0x202020;

// An Xvfb of 1280 × 800 split into two RandR monitors of 640 × 800, the right one
// primary, with a window over the whole screen to draw in; `server_args` go to Xvfb.
std::unique_ptr<testing::XDesktop> two_monitor_desktop(
    const std::vector<std::string>& server_args = {}) {
  return testing::XDesktop::start(
      1280, 800, {{"left", 0, 0, 640, 800, false}, {"right", 640, 0, 640, 800, true}}, kBackground,
      {}, server_args);
}

// Xvfb's options for a server without the Damage extension.
const std::vector<std::string> kWithoutDamage = {"-extension", "DAMAGE"};

// Reads a pixel as 0xRRGGBB from rows of four-byte pixels stored blue first without padding; the
// fourth byte is ignored. In an image 640 wide, pixel 6, 6 starts at byte (6 × 640 + 6) × 4 =
// 15384. There is no bounds check, so x and y must lie inside the image.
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
  // Looked up by value, so that the test does not depend on the order in which the monitors are
  // listed.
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
  // Two columns wide from 639, so it puts column 639 on the left monitor and column 640, which is
  // column 0 of the right one, in blue. An area that starts one column off would miss one of them.
  desktop->fill(639, 500, 2, 2, 0x0000ff);         // across the border
  desktop->sync();
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();

  // A position counted from the top-left corner of the captured area, not of the screen: 300, 10
  // on the right monitor is 940, 10 on the screen.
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
  // Both ways of capturing must give the same probes. The outermost pixels of a drawing and the
  // first one past it are probed, so a shift by one pixel shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = (*screen)->open_fast_capture(c.area);
    ASSERT_TRUE(fast) << fast.error();
    auto first = (*fast)->acquire(100ms);
    ASSERT_TRUE(first) << first.error();
    // The first acquisition reports the whole area as changed, in the area's own coordinates, so
    // the right monitor's rectangle starts at 0, 0 as well.
    EXPECT_EQ(*first, (std::vector<PixelRect>{{0, 0, 640, 800}}));
    auto slow = (*screen)->capture_area(c.area);
    ASSERT_TRUE(slow) << slow.error();
    const ScreenImage* fast_image = &(*fast)->image();
    // The braced list needs both pointers to have one type; as_const makes the second a pointer to
    // const like the first.
    for (const ScreenImage* image : {fast_image, &std::as_const(*slow)}) {
      ASSERT_EQ(image->width, 640u);
      ASSERT_EQ(image->height, 800u);
      for (const auto& p : c.probes)
        EXPECT_EQ(rgb_at(*image, p.x, p.y), p.rgb) << p.x << "," << p.y;
    }
    auto again = (*fast)->acquire(0ms);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty()) << "nothing changed";
  }

  // A change is seen by the next acquisition of an open capture.
  auto fast = (*screen)->open_fast_capture({0, 0, 640, 800});
  ASSERT_TRUE(fast);
  // Takes the initial picture first. Without it the next acquisition would report the whole area,
  // and the check for a change would pass whatever was drawn.
  ASSERT_TRUE((*fast)->acquire(100ms));
  desktop->fill(5, 5, 3, 3, 0xffffff);
  desktop->sync();
  auto changed = (*fast)->acquire(0ms);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->empty());
  EXPECT_EQ(rgb_at((*fast)->image(), 6, 6), 0xffffffu);

  // Any area inside the screen has a fast capture; the slow one reads any area and
  // leaves what lies outside the screen black.
  EXPECT_TRUE((*screen)->open_fast_capture({0, 0, 1280, 800}));
  EXPECT_TRUE((*screen)->open_fast_capture({100, 50, 333, 77}));
  // 1000 + 281 is 1281, one column past the screen's right edge, which is enough to refuse a fast
  // capture; so is a start one column before the left edge.
  EXPECT_FALSE((*screen)->open_fast_capture({1000, 0, 281, 800}));
  EXPECT_FALSE((*screen)->open_fast_capture({-1, 0, 100, 100}));
  // Only the first 10 columns and rows of this area lie on the screen. Pixel 5, 5 is 1275, 795
  // there and shows the background, while 15, 15 would be 1285, 805 and stays black.
  auto beyond = (*screen)->capture_area({1270, 790, 20, 20});
  ASSERT_TRUE(beyond) << beyond.error();
  EXPECT_EQ(rgb_at(*beyond, 5, 5), kBackground);
  EXPECT_EQ(rgb_at(*beyond, 15, 15), 0u);
}

// Makes the desktop window's cursor a 16 × 16 solid square of `rgb_red` red, hot spot at
// its centre; the caller frees it.
Cursor define_square_cursor(testing::XDesktop& desktop, unsigned short red_level = 0xffff) {
  Display* d = desktop.display();
  // A cursor's shape is a bitmap, so the pixmap has depth 1, and the drawing context has to be
  // made for that depth too.
  Pixmap shape = XCreatePixmap(d, desktop.window(), 16, 16, 1);
  GC mono = XCreateGC(d, shape, 0, nullptr);
  XSetForeground(d, mono, 1);
  XFillRectangle(d, shape, mono, 0, 0, 16, 16);
  XColor red{}, black{};
  red.red = red_level;
  red.flags = black.flags = DoRed | DoGreen | DoBlue;
  // The same bitmap serves as shape and as mask. All its bits are 1, so the whole square is opaque
  // and takes the first colour; the black never shows.
  Cursor cursor = XCreatePixmapCursor(d, shape, shape, &red, &black, 8, 8);
  XDefineCursor(d, desktop.window(), cursor);
  // The cursor no longer needs the bitmap once it is made, so both helpers can go here while the
  // cursor lives on with the caller.
  XFreeGC(d, mono);
  XFreePixmap(d, shape);
  return cursor;
}

TEST(X11Screen, CursorOverlayDrawsTheDefinedCursorAtThePointerClippedAtTheEdge) {
  auto desktop = two_monitor_desktop();
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  Display* d = desktop->display();
  Cursor cursor = define_square_cursor(*desktop);

  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  screen_capture::ScreenGrabber grabber(**screen);
  auto request = screen_capture::default_capture_settings();  // the right monitor

  // The expected columns and rows follow from the hot spot at 8, 8 and the monitor's left edge at
  // 640. For the pointer at 740, 300 the picture's column is 100, so red runs from 92 to 107 and
  // from row 292 to 307. At 1279 the column is 639 and red would run from 631 to 646, but is cut
  // at 639.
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
    // The backend asks for the pointer over its own connection, so the move has to reach the
    // server before that.
    XSync(d, False);
    auto cursor_image = (*screen)->cursor();
    ASSERT_TRUE(cursor_image) << cursor_image.error();
    ASSERT_TRUE(*cursor_image);
    // The position is that of the hot spot in screen coordinates, not of the image's corner: 740
    // in the first case, where the square itself begins at 732.
    EXPECT_EQ((*cursor_image)->x, c.x);
    EXPECT_EQ((*cursor_image)->width, 16u);
    auto grab = grabber.grab_frame(request);
    ASSERT_TRUE(grab) << grab.error().text();
    const auto& f = *grab->frame;
    ASSERT_EQ(f.width, 640u);
    const ScreenImage picture{f.width, f.height, f.pixels};
    // Red at two opposite corners and background just left of and above the first one fix the
    // place of the square to the pixel, with the clipped edge included.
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

// Sets a pixel of a held image to a colour the screen never shows, so that a test can
// tell whether the image was read again.
void scribble(FastCapture& capture, std::uint32_t x, std::uint32_t y) {
  // The bytes are blue, green and red in this order, so rgb_at gives 0x563412 for the pixel. The
  // image is the one the capture compares with next time, not a copy, which is what makes the mark
  // tell anything.
  ScreenImage& image = capture.image();
  std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  p[0] = 0x12;
  p[1] = 0x34;
  p[2] = 0x56;
}

// The right and bottom edges are exclusive: a rectangle from 700 of width 20 covers 700 to 719. No
// rectangles cover nothing.
bool covered(const std::vector<PixelRect>& parts, std::uint32_t x, std::uint32_t y) {
  return std::ranges::any_of(parts, [&](const PixelRect& r) {
    return x >= r.left && x < r.left + r.width && y >= r.top && y < r.top + r.height;
  });
}

// Adds up areas in 64 bits and counts overlapping parts twice, so the sum is never below the
// number of pixels covered.
std::uint64_t pixel_count(const std::vector<PixelRect>& parts) {
  std::uint64_t n = 0;
  for (const auto& r : parts) n += std::uint64_t{r.width} * r.height;
  return n;
}

// A still screen's descriptor wakes a waiting thread for what changes the picture: the
// pointer moved by another client (the operator's input arrives so) and drawing; after
// the change was taken it is quiet again.
TEST(X11Screen, AStillScreenAnnouncesPointerMotionAndDrawingOnItsDescriptor) {
  auto desktop = testing::XDesktop::start(640, 480);
  ASSERT_TRUE(desktop) << "Xvfb unavailable";
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  auto fast = (*screen)->open_fast_capture({0, 0, 640, 480});
  ASSERT_TRUE(fast) << fast.error();
  ASSERT_TRUE((*fast)->acquire(100ms));
  EXPECT_EQ((*fast)->change_descriptor(), -1) << "the cursor is not known yet";
  ASSERT_TRUE((*screen)->cursor());
  const int descriptor = (*fast)->change_descriptor();
  ASSERT_GE(descriptor, 0);
  // Only looks whether something is there to read and takes nothing. A timeout gives 0 and an
  // error -1, and both count as not readable.
  const auto readable = [descriptor](std::chrono::milliseconds wait) {
    pollfd watched{descriptor, POLLIN, 0};
    return poll(&watched, 1, static_cast<int>(wait.count())) == 1;
  };
  auto input = open_xtest_injector(desktop->name());
  ASSERT_TRUE(input) << input.error();
  struct Case {
    const char* what;
    // Returns void because ASSERT_TRUE leaves the function it stands in with a plain return; a
    // failure in a change therefore ends only that lambda.
    std::function<void()> change;
  } cases[] = {
      {"the pointer moved by another client",
       [&] { ASSERT_TRUE((*input)->move_pointer(300, 200)); }},
      {"drawing",
       [&] {
         desktop->fill(10, 10, 4, 4, 0xffffff);
         desktop->sync();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever came before is taken; then nothing is announced.
    (void)(*fast)->acquire(0ms);
    // The second case begins with the first one's pointer motion still untaken, so both the
    // picture and the cursor are read before quiet is expected.
    ASSERT_TRUE((*screen)->cursor());
    EXPECT_FALSE((*fast)->change_pending());
    EXPECT_FALSE(readable(0ms));
    c.change();
    // The poll goes first because change_pending is given no time to wait: once the poll returns,
    // the announcement has arrived. The 10 s are a bound for a slow host, and the wait ends as
    // soon as there is something to read.
    EXPECT_TRUE(readable(10s));
    EXPECT_TRUE((*fast)->change_pending());
  }
}

TEST(X11Screen, DamageReportsDecideWhatIsRead) {
  auto desktop = two_monitor_desktop();
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  auto fast = (*screen)->open_fast_capture({0, 0, 1280, 800});
  ASSERT_TRUE(fast) << fast.error();
  auto first = (*fast)->acquire(100ms);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (std::vector<PixelRect>{{0, 0, 1280, 800}}));
  EXPECT_FALSE((*fast)->change_pending());

  // A still screen is not read at all: a scribbled pixel stays.
  scribble(**fast, 5, 5);
  for (int i = 0; i < 3; ++i) {
    auto still = (*fast)->acquire(0ms);
    ASSERT_TRUE(still) << still.error();
    EXPECT_TRUE(still->empty());
  }
  // The foreign colour is still there, so neither the pixels were read again nor the image
  // replaced in the three rounds.
  EXPECT_EQ(rgb_at((*fast)->image(), 5, 5), 0x563412u);

  // Drawing is read where it happened, on either monitor, and nowhere much else.
  desktop->fill(700, 300, 20, 10, 0xff00ff);
  desktop->fill(30, 700, 8, 8, 0x00ffff);
  desktop->sync();
  // Asking does not take the change: the acquisition below still gets both drawings, and only
  // after it is nothing pending.
  EXPECT_TRUE((*fast)->change_pending());
  auto drawn = (*fast)->acquire(0ms);
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_FALSE((*fast)->change_pending());
  // The first and last pixel of each drawing: 700 + 20 - 1 is 719 and 300 + 10 - 1 is 309, and
  // likewise 37, 707 for the square of 8.
  for (auto [x, y] : {std::pair{700u, 300u}, {719u, 309u}, {30u, 700u}, {37u, 707u}}) {
    EXPECT_TRUE(covered(*drawn, x, y)) << x << "," << y;
  }
  // The drawings have 200 + 64 = 264 pixels. The bound of 8192 leaves room for rectangles rounded
  // outwards, yet is far below the 1024000 pixels of the whole screen.
  EXPECT_LE(pixel_count(*drawn), 2u * 64 * 64);
  EXPECT_EQ(rgb_at((*fast)->image(), 719, 309), 0xff00ffu);
  EXPECT_EQ(rgb_at((*fast)->image(), 37, 707), 0x00ffffu);
  EXPECT_EQ(rgb_at((*fast)->image(), 5, 5), 0x563412u) << "read outside the drawing";

  // Drawing that leaves the pixels as they were reads them and reports no change.
  desktop->fill(700, 300, 20, 10, 0xff00ff);
  desktop->sync();
  auto same = (*fast)->acquire(0ms);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->empty());

  // A capture of part of the screen hears only of drawing inside it, in its own pixels.
  auto part = (*screen)->open_fast_capture({600, 100, 200, 300});
  ASSERT_TRUE(part) << part.error();
  ASSERT_TRUE((*part)->acquire(100ms));
  // Covers columns 590 to 609 while the captured part begins at 600, so 10 columns remain. They
  // start at column 0 of the part and at row 150 - 100 = 50. The second drawing lies outside the
  // part and must add no rectangle.
  desktop->fill(590, 150, 20, 4, 0xffffff);
  desktop->fill(10, 10, 4, 4, 0xffffff);
  desktop->sync();
  auto inside = (*part)->acquire(0ms);
  ASSERT_TRUE(inside) << inside.error();
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ(inside->front(), (PixelRect{0, 50, 10, 4}));
}

TEST(X11Screen, WithoutDamageEveryAcquisitionReadsTheWholeArea) {
  auto desktop = two_monitor_desktop(kWithoutDamage);
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  auto fast = (*screen)->open_fast_capture({640, 0, 640, 800});
  ASSERT_TRUE(fast) << fast.error();
  ASSERT_TRUE((*fast)->acquire(100ms));
  auto still = (*fast)->acquire(0ms);
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(still->empty()) << "the same pixels are no change";
  // The opposite of the test with Damage: here the whole area is read and compared with the held
  // image, so the foreign colour counts as a change and is overwritten with what the screen shows.
  scribble(**fast, 5, 500);
  auto repaired = (*fast)->acquire(0ms);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_TRUE(covered(*repaired, 5, 500));
  EXPECT_EQ(rgb_at((*fast)->image(), 5, 500), kBackground);
  EXPECT_FALSE((*fast)->change_pending()) << "no announcements without the extension";
}

// A script of changes: a window that appears, moves across the monitors and is resized;
// the cursor moving alone and over the window; two regions drawn at once; drawing under
// the cursor; rounds where nothing happens.
std::vector<testing::CaptureStep> desktop_script(testing::XDesktop& desktop) {
  Display* d = desktop.display();
  // The steps run after this function has returned, and the window's id exists only once the first
  // step has run. The steps therefore share one variable on the heap, which the first fills in.
  auto window = std::make_shared<Window>(0);
  // Wraps a change so that the server has carried it out before the step returns and a capture is
  // made. The desktop is held by reference and must outlive the script.
  auto then_sync = [&desktop](std::function<void()> act) {
    return [&desktop, act] {
      act();
      desktop.sync();
    };
  };
  // The steps build on one another and have to run in this order, since the first creates the
  // window that the last destroys. Moved to 600, the window spans columns 600 to 749 and so lies
  // on both monitors, and the pointer at 650, 260 is then inside it.
  return {
      {"window appears", then_sync([d, window, &desktop] {
         *window = XCreateSimpleWindow(d, desktop.window(), 100, 100, 150, 120, 0, 0, 0x3366cc);
         XMapWindow(d, *window);
       })},
      {"window moves", then_sync([d, window] { XMoveWindow(d, *window, 300, 200); })},
      {"window crosses the monitors",
       then_sync([d, window] { XMoveWindow(d, *window, 600, 250); })},
      {"cursor only",
       then_sync([d] { XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 900, 400); })},
      {"nothing", {}},
      {"cursor over the window",
       then_sync([d] { XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 650, 260); })},
      {"two regions", then_sync([&desktop] {
         // One region on each monitor, far apart, so that a capture of both has two separate
         // changes in one round, and a capture of the right one alone sees only the second.
         desktop.fill(20, 20, 30, 30, 0xffff00);
         desktop.fill(1100, 700, 40, 40, 0x00ffff);
       })},
      {"window resized", then_sync([d, window] { XResizeWindow(d, *window, 300, 60); })},
      {"drawing under the cursor",
       then_sync([&desktop] { desktop.fill(560, 230, 200, 50, 0x884422); })},
      {"nothing again", {}},
      {"window goes", then_sync([d, window] { XDestroyWindow(d, *window); })},
  };
}

void expect_script_matches_full_capture(const std::vector<std::string>& server_args) {
  auto desktop = two_monitor_desktop(server_args);
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  Cursor cursor = define_square_cursor(*desktop);
  // Gives the first case a known start. The script leaves the pointer at 650, 260, so later cases
  // do not begin here.
  XWarpPointer(desktop->display(), 0, DefaultRootWindow(desktop->display()), 0, 0, 0, 0, 700, 300);
  desktop->sync();
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  // One monitor and both, each at full size and reduced, since changed rectangles have to be
  // carried over to the scaled picture as well.
  struct Case {
    const char* monitor;
    std::uint8_t scale;
  } cases[] = {{"primary", 100}, {"all", 100}, {"0", 70}, {"all", 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.monitor) + " at " + std::to_string(c.scale) + " %");
    auto request = screen_capture::default_capture_settings();
    request.monitor = c.monitor;
    request.scale_percent = c.scale;
    // The script is built anew for each case and so gets a new window. Two steps change nothing,
    // but more rounds can be still: with only the right monitor captured, the window appearing at
    // 100 and moving to 300 stays out of the picture. Hence at least 2 and not exactly 2.
    const int unchanged =
        testing::expect_damage_capture_matches_full(**screen, request, desktop_script(*desktop));
    EXPECT_GE(unchanged, 2) << "the rounds where nothing happened";
  }
  XFreeCursor(desktop->display(), cursor);
}

TEST(X11Screen, CaptureOfChangedPartsFeedsTheDifferWhatAFullCaptureWould) {
  expect_script_matches_full_capture({});
}

TEST(X11Screen, WithoutDamageTheFullCaptureFallbackGivesTheSamePictures) {
  expect_script_matches_full_capture(kWithoutDamage);
}

TEST(X11Screen, AllMonitorsAreCapturedFastAndMatchTheRootWindow) {
  auto desktop = two_monitor_desktop();
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  desktop->fill(600, 400, 80, 20, 0xff8800);  // across the border
  // Ends at column 1269, the last one compared below, so the drawing is checked in full.
  desktop->fill(1200, 10, 70, 30, 0x0088ff);
  desktop->sync();
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  screen_capture::ScreenGrabber grabber(**screen);
  auto request = screen_capture::default_capture_settings();
  request.monitor = "all";
  auto grab = grabber.grab_frame(request);
  ASSERT_TRUE(grab) << grab.error().text();
  // Without this the comparison below could pass on the slow path and say nothing about fast
  // capture of both monitors.
  EXPECT_EQ(grabber.backend(), screen_capture::kFastPathName);
  // XGetImage of the whole root window; the cursor, which the grabber draws in, is put
  // in the bottom-right corner, outside the part compared.
  Display* d = desktop->display();
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 1279, 799);
  desktop->sync();
  // Grabbed again because the first picture was made before the pointer went to the corner, and
  // may hold the cursor inside the compared part.
  grab = grabber.grab_frame(request);
  ASSERT_TRUE(grab) << grab.error().text();
  XImage* root = XGetImage(d, DefaultRootWindow(d), 0, 0, 1280, 800, AllPlanes, ZPixmap);
  ASSERT_NE(root, nullptr);
  const auto& f = *grab->frame;
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 800u);
  const ScreenImage picture{f.width, f.height, f.pixels};
  // Differences are counted and checked once, as a check for each of the 1270 × 790 pixels could
  // print about a million failures.
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < 790; ++y) {
    for (std::uint32_t x = 0; x < 1270; ++x) {
      // The X image's pixel value can have bits above the 24 of the colour, which rgb_at leaves
      // out, so they are masked off before comparing.
      differing += (XGetPixel(root, static_cast<int>(x), static_cast<int>(y)) & 0xffffff) !=
                   rgb_at(picture, x, y);
    }
  }
  XDestroyImage(root);
  EXPECT_EQ(differing, 0u);
}

TEST(X11Screen, MonitorResizedMidStreamGivesOneWholePictureOfTheNewSize) {
  auto desktop = two_monitor_desktop();
  ASSERT_TRUE(desktop) << "Xvfb or xrandr unavailable";
  auto screen = open_x_screen(desktop->name());
  ASSERT_TRUE(screen) << screen.error();
  screen_capture::ScreenGrabber grabber(**screen);
  // Grabber and differ live through all rounds, as in a stream: each remembers the round before,
  // and the new size has to be noticed from that.
  screen_capture::TileDiffer differ;
  const auto request = screen_capture::default_capture_settings();  // the right monitor
  using Kind = screen_capture::TileDiffResult::Kind;
  // Makes one grab, checks its size and returns what the differ would send. It uses EXPECT because
  // ASSERT cannot stand in a function that returns a value.
  auto round = [&](std::uint32_t width, std::uint32_t height) {
    auto grab = grabber.grab_frame(request);
    EXPECT_TRUE(grab);
    if (!grab) return Kind::Failed;
    EXPECT_EQ(grab->frame->width, width);
    EXPECT_EQ(grab->frame->height, height);
    // For an unchanged grab the differ is handed no rectangles at all, whatever the grab carries.
    const bool still = grab->kind == screen_capture::Grab::Kind::Unchanged;
    auto diff = differ.diff_tiles(*grab->frame, 70, false,
                                  still ? std::span<const PixelRect>() : grab->changed);
    // A still picture comes out as Tiles with an empty list and is turned into Failed, to be told
    // from a round that sends tiles. A failed grab gives the same value, but the check above has
    // then already failed the test.
    return diff.kind == Kind::Tiles && diff.tiles.empty() ? Kind::Failed : diff.kind;
  };
  // Failed stands for "no message" here.
  EXPECT_EQ(round(640, 800), Kind::FullFrame);
  EXPECT_EQ(round(640, 800), Kind::Failed);
  // Only the monitor's height changes, from 800 to 400; its place and primary flag stay, so the
  // same request selects it again.
  ASSERT_TRUE(desktop->set_monitor({"right", 640, 0, 640, 400, true}, false));
  EXPECT_EQ(round(640, 400), Kind::FullFrame);
  EXPECT_EQ(round(640, 400), Kind::Failed);
  // The new size must not have pushed the grabber off the fast path for the rounds that follow.
  EXPECT_EQ(grabber.backend(), screen_capture::kFastPathName);
}

}  // namespace
}  // namespace hv::platform::x11
