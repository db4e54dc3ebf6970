/*
 * Checks cursor drawing on bare pictures, then screen grabbing against a fake desktop. The
 * grabbing tests edit one shared FakeScreenState (pixels, cursor, injected errors), call
 * grab_frame, and read back the kind of answer, the pixels, the changed rectangles and the fake's
 * counters of opens and reads. Order matters in them: a grab consumes the pending change, so a
 * second grab without an edit tells whether the first one settled. Time moves by hand through the
 * fake clock, which decides when the fast path is tried again. The last test replays a scripted
 * desktop and compares partial captures with full ones.
 */
#include "screen_capture/grabber.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_screen.hpp"
#include "screen_capture/cursor.hpp"
#include "testing/damage_capture.hpp"

namespace hv::screen_capture {
namespace {

using namespace std::chrono_literals;
using platform::CursorImage;
using platform::ScreenArea;
using platform::fake::FakeScreen;
using platform::fake::FakeScreenState;

// A cursor of one opaque colour (premultiplied BGRA), hot spot at its corner.
CursorImage solid_cursor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                         std::uint8_t alpha = 0xff, std::uint64_t serial = 1) {
  // The hot spot is left at the defaults of CursorImage; a test that needs another one sets it on
  // the result.
  CursorImage c;
  c.x = x;
  c.y = y;
  c.width = w;
  c.height = h;
  c.serial = serial;
  // Widening w first makes the product 64-bit, so large sizes cannot wrap in 32 bits. The length
  // must be exactly w * h * 4, because draw_cursor skips a cursor whose pixels do not match its
  // size.
  c.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < c.pixels.size(); i += 4) {
    c.pixels[i] = 0;
    c.pixels[i + 1] = 0;
    // Premultiplied colour may not exceed alpha, so the strongest red at alpha 0x80 is 0x80, not
    // 0xff.
    c.pixels[i + 2] = alpha;  // red, premultiplied
    c.pixels[i + 3] = alpha;
  }
  return c;
}

// The value 100 fills all four channels and is also the mark by which touched() knows an untouched
// pixel; change both together.
BgraFrame grey(std::uint32_t w, std::uint32_t h) {
  return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 100)};
}

// Columns and rows of the picture that the cursor touched.
struct Touched {
  // Bounds are inclusive, and -1 in all four means that nothing was touched. The signed 64-bit
  // type holds that mark beside any 32-bit coordinate.
  std::int64_t min_x = -1, max_x = -1, min_y = -1, max_y = -1;
  bool operator==(const Touched&) const = default;
};
// Looks at the red byte alone, so it works for cursors whose blended red differs from 100: 255 for
// an opaque one, 178 for alpha 0x80 over the grey.
Touched touched(const BgraFrame& f) {
  Touched t;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      if (f.pixels[(std::size_t{y} * f.width + x) * 4 + 2] == 100) continue;
      if (t.min_x < 0 || x < t.min_x) t.min_x = x;
      if (x > t.max_x) t.max_x = x;
      // Rows are visited top to bottom, so the first touched row is the minimum and the latest one
      // the maximum. Columns start over on each row and need real comparisons.
      if (t.min_y < 0) t.min_y = y;
      t.max_y = y;
    }
  }
  return t;
}

// The picture is 256 by 200 and its origin is (0, 0), so cursor coordinates are picture
// coordinates. The paths differ at the left edge and in height: at x = -100 a 128-wide cursor
// leaves columns 0 to 27 on the fast path and nothing on the slow one, which still draws at x =
// -64. At the right edge 250 + 16 passes 256, so the columns end at 255.
TEST(CursorOverlay, ClipRulesOfBothPaths) {
  struct Case {
    const char* name;
    std::int32_t x, y;
    std::uint32_t w, h;
    CursorClip clip;
    Touched want;
  } cases[] = {
      {"inside", 10, 20, 16, 16, CursorClip::FastPath, {10, 25, 20, 35}},
      {"inside slow", 10, 20, 16, 16, CursorClip::SlowPath, {10, 25, 20, 35}},
      // 128 wide, 100 columns left of the picture: the fast path shows the right 28.
      {"left fast", -100, 0, 128, 8, CursorClip::FastPath, {0, 27, 0, 7}},
      {"left slow", -100, 0, 128, 8, CursorClip::SlowPath, {}},
      {"left slow at -64", -64, 0, 128, 8, CursorClip::SlowPath, {0, 63, 0, 7}},
      {"at -128 fast", -128, 0, 200, 8, CursorClip::FastPath, {}},
      // 256 tall: the fast path cuts it at 128 rows, the slow path draws it whole.
      {"tall fast", 0, 0, 8, 256, CursorClip::FastPath, {0, 7, 0, 127}},
      {"tall slow", 0, 0, 8, 256, CursorClip::SlowPath, {0, 7, 0, 199}},
      {"right edge", 250, 190, 16, 16, CursorClip::FastPath, {250, 255, 190, 199}},
      {"beyond right", 256, 0, 16, 16, CursorClip::FastPath, {}},
      {"beyond bottom slow", 0, 201, 16, 16, CursorClip::SlowPath, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh picture for each case keeps marks of an earlier cursor out of the bounds.
    BgraFrame f = grey(256, 200);
    draw_cursor(f, 0, 0, solid_cursor(c.x, c.y, c.w, c.h), c.clip);
    EXPECT_EQ(touched(f), c.want);
  }
}

TEST(CursorOverlay, HotSpotOriginAndBlending) {
  BgraFrame f = grey(64, 64);
  auto cursor = solid_cursor(1010, 520, 4, 4, 0x80);
  // The hot spot is subtracted from the position before the picture's origin: 1010 - 2 - 1000 = 8
  // and 520 - 2 - 500 = 18. Four pixels each way then end at 11 and 21.
  cursor.hot_x = 2;
  cursor.hot_y = 2;
  // The picture's top-left pixel lies at (1000, 500): the image starts at (8, 18).
  draw_cursor(f, 1000, 500, cursor, CursorClip::FastPath);
  EXPECT_EQ(touched(f), (Touched{8, 11, 18, 21}));
  // Byte address of the cursor's first pixel: 18 full rows of 64 pixels plus 8 columns, four bytes
  // each.
  const std::uint8_t* p = &f.pixels[(18 * 64 + 8) * 4];
  // Premultiplied over: 0x80 + 100 × 127 / 255 for red, 100 × 127 / 255 for the others.
  EXPECT_EQ(p[2], 0x80 + 50);
  // 100 × 127 / 255 is about 49.8, so the blend has to round to nearest; plain truncation would
  // give 49.
  EXPECT_EQ(p[0], 50);
  // A cursor whose pixels do not match its size is not drawn.
  auto broken = solid_cursor(0, 0, 4, 4);
  // Leaves 63 bytes where a 4 by 4 image needs 64.
  broken.pixels.pop_back();
  BgraFrame g = grey(8, 8);
  draw_cursor(g, 0, 0, broken, CursorClip::SlowPath);
  EXPECT_EQ(touched(g), Touched{});
}

// Two monitors side by side, the primary one on the right, so desktop x = 320 is column 0 of a
// primary picture. Members are constructed in the order written: the state must come before the
// screen, and the screen and clock before the grabber that is built from them.
struct GrabberFixture : ::testing::Test {
  std::shared_ptr<FakeScreenState> state = std::make_shared<FakeScreenState>();
  FakeScreen screen{state};
  core::FakeClock clock;
  ScreenGrabber grabber{screen, clock};
  CaptureSettings request = default_capture_settings();

  GrabberFixture() {
    state->reset({{{0, 0, 320, 200}, false}, {{320, 0, 160, 100}, true}});
    // The colour arguments are blue, green, red, in the byte order of the picture. The monitors
    // get different colours so that a test can tell which one was captured.
    state->fill({0, 0, 320, 200}, 10, 20, 30);
    state->fill({320, 0, 160, 100}, 200, 100, 50);
  }

  // Grabs once with the current request and returns the kind. An error is recorded as a test
  // failure and then reported as Unchanged, so the calling test goes on but cannot pass by
  // accident.
  Grab::Kind grab() {
    auto g = grabber.grab_frame(request);
    EXPECT_TRUE(g) << (g ? "" : std::string(g.error().text()));
    return g ? g->kind : Grab::Kind::Unchanged;
  }
};

TEST_F(GrabberFixture, StillDesktopIsUnchangedAfterTheFirstFastPicture) {
  // The backend name stays empty until a grab has picked a path.
  EXPECT_EQ(grabber.backend(), "");
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(grabber.backend(), kFastPathName);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(grab(), Grab::Kind::Unchanged);
  // The primary monitor is the second one: its colour, at its size.
  auto g = grabber.grab_frame(request);
  // An Unchanged answer still carries the last picture, which is why the frame can be read here.
  ASSERT_TRUE(g);
  EXPECT_EQ(g->frame->width, 160u);
  EXPECT_EQ(g->frame->pixels[0], 200);
  state->fill({330, 10, 4, 4}, 0, 0, 0);
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  // One open served all these grabs: the fast path stays open between calls.
  EXPECT_EQ(state->opens, 1);
}

TEST_F(GrabberFixture, CursorMovesAndSizeChangesMakeNewPictures) {
  // Red of the pixel at (x, y) of the last picture of the primary monitor.
  auto red_at = [&](std::uint32_t x, std::uint32_t y) {
    // This is a real grab, so it consumes a pending change like any other; a grab() right after it
    // would answer Unchanged.
    auto g = grabber.grab_frame(request);
    EXPECT_TRUE(g);
    return g ? g->frame->pixels[(std::size_t{y} * g->frame->width + x) * 4 + 2] : 0;
  };
  // Cursor positions are desktop coordinates: 330 - 320 puts it at column 10 of the primary
  // picture.
  state->cursor = solid_cursor(330, 10, 8, 8);
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(grab(), Grab::Kind::Unchanged);
  EXPECT_EQ(red_at(10, 10), 0xff) << "the cursor stays in an unchanged picture";
  state->cursor->x = 340;
  // The new cursor covers columns 20 to 27, so (10, 10) must show the monitor's own red, 50,
  // again. That fails if the cursor is drawn into the only copy of the background.
  EXPECT_EQ(red_at(10, 10), 50) << "no trace where the cursor was";
  EXPECT_EQ(red_at(20, 10), 0xff);
  state->cursor->x = 330;
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  // The pixels stay identical, so the serial alone has to count as a new shape.
  state->cursor->serial = 2;  // new shape, same place
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  state->cursor.reset();
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(grab(), Grab::Kind::Unchanged);
  // Neither desktop nor cursor changes here; the new output size by itself requires a new picture,
  // once.
  request.scale_percent = 50;
  auto g = grabber.grab_frame(request);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, Grab::Kind::Frame);
  EXPECT_NE(g->frame->width, 160u);
  EXPECT_EQ(grab(), Grab::Kind::Unchanged);
}

// The two failures have different waiting times: after a failed open the fast path is tried again
// at 3,000 ms, after a failed acquire at 1,000 ms. Each is probed 100 ms early and then exactly on
// time, with the count of opens showing whether a retry took place.
TEST_F(GrabberFixture, FastPathFailuresFallBackToTheSlowPathAndRetryLater) {
  state->open_error = "no shm";
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(grabber.backend(), kSlowPathName);
  clock.advance(2900ms);
  EXPECT_EQ(grab(), Grab::Kind::Frame);  // the slow path answers Frame every time
  // A failed open counts too, so 1 means that no second attempt was made at 2,900 ms.
  EXPECT_EQ(state->opens, 1);
  state->open_error.reset();
  clock.advance(100ms);
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(state->opens, 2);
  EXPECT_EQ(grabber.backend(), kFastPathName);

  // The fast path is open now and fails while in use. The same call must still deliver a picture,
  // through the slow path.
  state->acquire_error = "lost";
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(grabber.backend(), kSlowPathName);
  state->acquire_error.reset();
  clock.advance(900ms);
  // The number of opens matters here, not the kind: 900 ms is still too early to reopen.
  grab();
  EXPECT_EQ(state->opens, 2);
  clock.advance(100ms);
  EXPECT_EQ(grab(), Grab::Kind::Frame);  // geometry was cleared by the slow picture
  EXPECT_EQ(state->opens, 3);
  EXPECT_EQ(grabber.backend(), kFastPathName);
}

// A timeout on the first wait is not treated as a failure: the slow path fills in for one grab,
// and the next one uses the fast path that is already open, without a clock advance or a second
// open.
TEST_F(GrabberFixture, FirstWaitWithoutImageIsServedSlowly) {
  state->first_acquire_times_out = true;
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(grabber.backend(), kSlowPathName);
  EXPECT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(grabber.backend(), kFastPathName);
  EXPECT_EQ(state->opens, 1);
}

TEST_F(GrabberFixture, SelectorsAllBadAndMonitorChange) {
  request.monitor = "all";
  auto g = grabber.grab_frame(request);
  ASSERT_TRUE(g);
  // The bounds of both monitors together: 320 + 160 columns.
  EXPECT_EQ(g->frame->width, 480u);
  EXPECT_EQ(grabber.backend(), kFastPathName) << "the bounds of every monitor, read fast";
  EXPECT_EQ(grab(), Grab::Kind::Unchanged);
  EXPECT_EQ(state->opens, 1);

  struct Case {
    const char* selector;
    std::uint32_t width;
  } cases[] = {{"0", 320}, {"1", 160}, {"7", 160}, {"0000000000000000000", 160}, {"x", 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    request.monitor = c.selector;
    g = grabber.grab_frame(request);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->frame->width, c.width);
  }
}

TEST_F(GrabberFixture, FailuresKeepThePreviousPicture) {
  ASSERT_EQ(grab(), Grab::Kind::Frame);
  // The monitor list fails before any capture, so the error is NoScreenSize and the backend name
  // stays as it was.
  state->monitors_error = "gone";
  auto g = grabber.grab_frame(request);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, CaptureError::Kind::NoScreenSize);
  EXPECT_EQ(g.error().text(), "ekran boyutu alınamadı");
  EXPECT_EQ(grabber.backend(), kFastPathName);
  state->monitors_error.reset();
  // The open fast path fails on acquire, opening it anew would fail as well, and so does the slow
  // capture. With no path left, the slow capture's message becomes the detail of the error.
  state->open_error = "no shm";
  state->acquire_error = "lost";
  state->capture_error = "BadMatch";
  g = grabber.grab_frame(request);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, CaptureError::Kind::CopyFailed);
  EXPECT_EQ(g.error().detail, "BadMatch");
}

TEST_F(GrabberFixture, StillScreenIsNeitherReadNorCompared) {
  state->cursor = solid_cursor(400, 50, 8, 8);
  ASSERT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(state->grabs, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(grab(), Grab::Kind::Unchanged);
  EXPECT_EQ(state->grabs, 1) << "no pixels read while nothing was drawn";
  EXPECT_FALSE(grabber.change_pending());

  // Drawing is announced before the next grab, and only its area is read.
  state->fill({330, 10, 4, 4}, 0, 0, 0);
  state->fill({0, 0, 10, 10}, 0, 0, 0);  // the other monitor's
  // Asking does not consume the report: the grab below still finds the drawn area.
  EXPECT_TRUE(grabber.change_pending());
  auto g = grabber.grab_frame(request);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, Grab::Kind::Frame);
  // Rectangles are relative to the captured monitor: 330 - 320 = 10. The drawing on the other
  // monitor must not appear.
  EXPECT_EQ(std::vector(g->changed.begin(), g->changed.end()),
            (std::vector<platform::PixelRect>{{10, 10, 4, 4}}));
  EXPECT_EQ(state->grabs, 2);
  // The first full read of 160 × 100 plus the 4 × 4 area, 16,016 pixels in all.
  EXPECT_EQ(state->grabbed_pixels, 160u * 100 + 16);
  EXPECT_FALSE(grabber.change_pending());

  // A moving cursor is a change of where it was and where it is, without a read.
  state->cursor->x = 420;
  g = grabber.grab_frame(request);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, Grab::Kind::Frame);
  // Old place first, then the new one: 400 - 320 = 80 and 420 - 320 = 100.
  EXPECT_EQ(std::vector(g->changed.begin(), g->changed.end()),
            (std::vector<platform::PixelRect>{{80, 50, 8, 8}, {100, 50, 8, 8}}));
  EXPECT_EQ(state->grabs, 2);
}

// With no reports to rely on, changes are found by comparing pixels, so even an Unchanged answer
// costs a full read.
TEST_F(GrabberFixture, WithoutDamageReportsEveryGrabReadsTheWholeArea) {
  state->reports_damage = false;
  ASSERT_EQ(grab(), Grab::Kind::Frame);
  EXPECT_EQ(grab(), Grab::Kind::Unchanged) << "same pixels";
  EXPECT_EQ(state->grabs, 2);
  EXPECT_EQ(state->grabbed_pixels, 2u * 160 * 100);
  EXPECT_FALSE(grabber.change_pending());
  state->fill({330, 10, 4, 4}, 0, 0, 0);
  auto g = grabber.grab_frame(request);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, Grab::Kind::Frame);
  // Comparison finds the rows that differ, 10 to 13, and reports them at full width, coarser than
  // the 4 by 4 area that was drawn.
  EXPECT_EQ(std::vector(g->changed.begin(), g->changed.end()),
            (std::vector<platform::PixelRect>{{0, 10, 160, 4}}));
}

// Moving window, cursor alone, two regions at once, a screen of another size; with the
// fake's damage reports and without them, at full size and scaled.
std::vector<hv::testing::CaptureStep> fake_script(FakeScreenState& s) {
  auto window_at = [&s](std::int32_t x, std::int32_t y) {
    // x and y are copied because they are gone once window_at returns, while the step runs later.
    return [&s, x, y] {
      // Repainting both monitors first wipes the window from its old place, so a move changes the
      // old area as well as the new one.
      s.fill({0, 0, 480, 200}, 10, 20, 30);
      s.fill({x, y, 90, 40}, 250, 250, 0);
    };
  };
  return {
      {"window appears", window_at(300, 20)},
      {"window moves", window_at(340, 50)},
      {"window crosses the monitors", window_at(280, 30)},
      {"cursor only", [&s] { s.cursor = solid_cursor(400, 60, 8, 8, 0x80); }},
      {"nothing", {}},
      {"cursor moves", [&s] { s.cursor->x = 333; }},
      {"cursor changes shape", [&s] { s.cursor = solid_cursor(333, 60, 12, 12, 0xff, 2); }},
      {"two regions",
       [&s] {
         s.fill({322, 2, 3, 3}, 1, 2, 3);
         // Covers the bottom right corner of the primary monitor, columns 150 to 159 and rows 90
         // to 99, far from the first region.
         s.fill({470, 90, 10, 10}, 3, 2, 1);
       }},
      {"cursor hides", [&s] { s.cursor.reset(); }},
      {"screen of another size",
       [&s] {
         s.reset({{{0, 0, 320, 200}, false}, {{320, 0, 200, 120}, true}});
         s.fill({400, 40, 30, 30}, 9, 9, 9);
       }},
      {"drawing after the resize",
       [&s] {
         // Reaches past the bottom of the second monitor, which is 120 rows high now, so just rows
         // 100 to 119 of it lie on that monitor.
         s.fill({450, 100, 64, 64}, 90, 9, 9);
       }},
      {"nothing again", {}},
  };
}

TEST(GrabberDamage, ChangedPartsFeedTheDifferWhatAFullCaptureWould) {
  struct Case {
    const char* name;
    bool damage;
    const char* monitor;
    std::uint8_t scale;
  } cases[] = {{"damage, primary", true, "primary", 100},
               {"damage, all, scaled", true, "all", 60},
               {"damage, primary, scaled", true, "1", 70},
               {"no damage reports, all", false, "all", 100},
               {"no damage reports, scaled", false, "primary", 55}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<FakeScreenState>();
    state->reset({{{0, 0, 320, 200}, false}, {{320, 0, 160, 100}, true}});
    state->reports_damage = c.damage;
    // The screen and the script share one state, so what a step draws is what the next capture
    // sees.
    FakeScreen screen(state);
    CaptureSettings request = default_capture_settings();
    request.monitor = c.monitor;
    request.scale_percent = c.scale;
    EXPECT_EQ(hv::testing::expect_damage_capture_matches_full(screen, request, fake_script(*state)),
              2);
  }
}

}  // namespace
}  // namespace hv::screen_capture
