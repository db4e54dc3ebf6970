/*
 * Checks the size chosen for a scaled picture, the split of source pixels into blocks, and the
 * BGRA resize built on those blocks. The resize is compared with reference_scale, a slow direct
 * mean over the ranges from box_ranges, so those ranges are first checked by themselves. The
 * partial update has to leave exactly the picture that a full resize of the changed source would
 * give. Pictures are flat byte vectors of four bytes per pixel without padding between rows.
 */
#include "screen_capture/scale.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/random.hpp"

namespace hv::screen_capture {
namespace {

TEST(ScaleTarget, WorkedExamples) {
  using R = CaptureResolution;
  // Scale is a percentage held to a range: 30 still gives half size, 960 of 1920, and 255 acts as
  // 100. Aspect ratio is kept, so 1280x1024 at 720 lines becomes 1280 * 720 / 1024 = 900 wide.
  // Reduced sizes have a floor: 600x400 at 50 would be 300 wide but becomes 320. At 100 the floor
  // is only 2. An odd width of 1365 stays at 100, while 99 percent gives the even 1350.
  struct Case {
    std::uint32_t w, h;
    R res;
    std::uint8_t scale;
    Dimensions want;
  } cases[] = {
      {2560, 1440, R::Automatic, 100, {1920, 1080}}, {2560, 1440, R::P720, 100, {1280, 720}},
      {1280, 1024, R::P720, 100, {900, 720}},        {3440, 1440, R::Automatic, 100, {1920, 804}},
      {1080, 1920, R::Automatic, 100, {608, 1080}},  {1920, 1080, R::Automatic, 70, {1344, 756}},
      {1920, 1080, R::Automatic, 30, {960, 540}},    {1366, 768, R::Automatic, 75, {1024, 576}},
      {600, 400, R::Automatic, 50, {320, 200}},      {1, 1, R::Automatic, 100, {2, 2}},
      {1365, 768, R::Automatic, 100, {1365, 768}},   {1365, 768, R::Automatic, 99, {1350, 760}},
      {1365, 768, R::P1080, 255, {1365, 768}},       {0, 500, R::Automatic, 100, {2, 2}},
      {0, 0, R::Automatic, 50, {320, 180}},          {3840, 2160, R::P1080, 100, {1920, 1080}},
      {100000, 1, R::Automatic, 100, {1920, 2}},
  };
  for (const auto& c : cases) {
    // The cast makes the scale print as a number; an 8-bit integer would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " @" << int(c.scale));
    EXPECT_EQ(target_dimensions(c.w, c.h, c.res, c.scale), c.want);
  }
}

TEST(ScaleRanges, ReduceAndEnlarge) {
  // Ranges are half open. For 3 to 2 the borders are 0, 1 and 3 because 3 / 2 is rounded down.
  // When enlarging, a range that would be empty is widened to one source pixel, so neighbouring
  // targets share it, as in the next two lines.
  EXPECT_EQ(box_ranges(3, 2), (std::vector<SourceRange>{{0, 1}, {1, 3}}));
  EXPECT_EQ(box_ranges(1, 2), (std::vector<SourceRange>{{0, 1}, {0, 1}}));
  EXPECT_EQ(box_ranges(2, 3), (std::vector<SourceRange>{{0, 1}, {0, 1}, {1, 2}}));
  auto r = box_ranges(1920, 1344);
  std::uint32_t next = 0;
  for (const auto& range : r) {  // adjacent, covering every source index once
    EXPECT_EQ(range.start, next);
    EXPECT_GT(range.end, range.start);
    next = range.end;
  }
  EXPECT_EQ(next, 1920u);
}

// The resize as the plain definition: each output byte the rounded mean of its block.
BgraFrame reference_scale(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                          std::uint32_t tw, std::uint32_t th) {
  BgraFrame out{tw, th, std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4)};
  // The block of target pixel (i, j) is every source pixel in column range i and row range j.
  auto cols = box_ranges(sw, tw), rows = box_ranges(sh, th);
  for (std::uint32_t j = 0; j < th; ++j) {
    for (std::uint32_t i = 0; i < tw; ++i) {
      for (int c = 0; c < 4; ++c) {
        // n counts the pixels of the block. It cannot stay zero for a non-empty source, because
        // each range holds at least one index; the division below depends on that.
        std::uint64_t sum = 0, n = 0;
        for (auto y = rows[j].start; y < rows[j].end; ++y) {
          for (auto x = cols[i].start; x < cols[i].end; ++x, ++n) sum += src[(y * sw + x) * 4 + c];
        }
        // Adding half the divisor first rounds halves up: a sum of 1 over 2 pixels gives (1 + 1) /
        // 2 = 1.
        out.pixels[(j * tw + i) * 4 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

TEST(ScaleBgra, MatchesTheDefinition) {
  // The shapes run from single-pixel blocks to one block of 4100 * 2 = 8200 pixels, with uneven
  // ratios such as 97 to 96 and an enlargement in between.
  struct Case {
    std::uint32_t sw, sh, tw, th;
  } cases[] = {
      {1920, 1080, 1344, 756},
      {1920, 1080, 960, 540},
      {7, 5, 3, 2},
      {3, 1, 2, 1},
      {5, 3, 11, 7},
      {300, 300, 2, 2},
      {64, 64, 1, 1},
      {97, 61, 96, 60},
      {4100, 2, 1, 1},
      {40, 40, 10, 4},
      {13, 13, 4, 4},
      {4, 1000, 1, 4},
      {3840, 2160, 1920, 1080},
  };
  core::SeededRandom rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
    std::vector<std::uint8_t> src(static_cast<std::size_t>(c.sw) * c.sh * 4);
    rng.fill(src);
    BgraFrame got = scale_bgra(src, c.sw, c.sh, c.tw, c.th);
    BgraFrame want = reference_scale(src, c.sw, c.sh, c.tw, c.th);
    EXPECT_EQ(got.width, c.tw);
    EXPECT_EQ(got.height, c.th);
    EXPECT_EQ(got.pixels, want.pixels);
  }
}

// Changing a part of the source and computing again only the target pixels over it gives
// the resize of the whole changed source, in every path (small boxes, wide boxes, huge
// boxes, enlargement).
TEST(ScaleBgra, RescalingAChangedPartMatchesAWholeResize) {
  // The first row scales by 0.7: source columns 100 to 163 fall in target columns 70 to 114, which
  // are 45 columns. The third part is wider than the source and is clipped to it, and its 3 rows
  // touch 2 target rows.
  struct Case {
    std::uint32_t sw, sh, tw, th;
    platform::PixelRect part;
    std::optional<platform::PixelRect> touched;
  } cases[] = {
      {1920, 1080, 1344, 756, {100, 200, 64, 64}, platform::PixelRect{70, 140, 45, 45}},
      {3840, 2160, 1920, 1080, {3839, 2159, 1, 1}, platform::PixelRect{1919, 1079, 1, 1}},
      {3840, 2160, 1920, 1080, {0, 0, 5000, 3}, platform::PixelRect{0, 0, 1920, 2}},
      {97, 61, 96, 60, {10, 10, 1, 1}, std::nullopt},  // checked below by the pixels only
      {4100, 2, 1, 1, {4000, 1, 3, 1}, platform::PixelRect{0, 0, 1, 1}},
      {5, 3, 11, 7, {2, 1, 1, 1}, std::nullopt},
      {640, 480, 320, 180, {640, 0, 10, 10}, std::nullopt},  // outside the source
  };
  core::SeededRandom rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
    std::vector<std::uint8_t> src(static_cast<std::size_t>(c.sw) * c.sh * 4);
    rng.fill(src);
    BgraFrame out = scale_bgra(src, c.sw, c.sh, c.tw, c.th);
    // Clipping keeps the writes inside the source. For the part that starts at column 640 of a
    // 640-wide picture the loop body does not run at all.
    for (std::uint32_t y = c.part.top; y < std::min(c.sh, c.part.top + c.part.height); ++y) {
      for (std::uint32_t x = c.part.left; x < std::min(c.sw, c.part.left + c.part.width); ++x) {
        // XOR with a nonzero constant is certain to change every byte, where a fresh random value
        // could repeat the old one and hide a pixel that was not updated.
        for (int k = 0; k < 4; ++k) src[(std::size_t{y} * c.sw + x) * 4 + k] ^= 0x5a;
      }
    }
    // The order matters: out still holds the resize of the old source, src is already changed, and
    // the call must bring out up to date in place.
    const auto touched = rescale_area(src, c.sw, c.sh, c.part, out);
    EXPECT_EQ(out.pixels, reference_scale(src, c.sw, c.sh, c.tw, c.th).pixels);
    // An empty expectation means that the area is not compared here, so the part outside the
    // source needs its own check below.
    if (c.touched) {
      EXPECT_EQ(touched, c.touched);
    }
    if (c.part.left >= c.sw) {
      EXPECT_FALSE(touched);
    }
  }
}

// Saturated pictures stress the sums and the reciprocal division of every path.
TEST(ScaleBgra, ExtremeValuesStayExact) {
  struct Case {
    std::uint32_t sw, sh, tw, th;
  } cases[] = {
      {1920, 1080, 1344, 756}, {40, 40, 10, 4}, {64, 64, 1, 1}, {300, 300, 2, 2}, {33, 3, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
    std::vector<std::uint8_t> white(static_cast<std::size_t>(c.sw) * c.sh * 4, 255);
    // The mean of equal values must be that value. A sum that overflowed or a reciprocal slightly
    // too small would give something below 255.
    EXPECT_EQ(scale_bgra(white, c.sw, c.sh, c.tw, c.th).pixels,
              std::vector<std::uint8_t>(c.tw * c.th * 4, 255));
    std::vector<std::uint8_t> stripes(white.size());
    // i / 4 is the pixel number, so whole pixels alternate between 0 and 255. A 4x10 block then
    // sums to 20 * 255 = 5100 over 40 pixels, and (5100 + 20) / 40 = 128 sits right on the
    // rounding edge.
    for (std::size_t i = 0; i < stripes.size(); ++i) stripes[i] = ((i / 4) % 2) ? 255 : 0;
    EXPECT_EQ(scale_bgra(stripes, c.sw, c.sh, c.tw, c.th).pixels,
              reference_scale(stripes, c.sw, c.sh, c.tw, c.th).pixels);
  }
}

TEST(ScaleBgra, SmallCases) {
  // 3 × 1 to 2 × 1: the second pixel averages source pixels 1 and 2; 0.5 rounds up.
  std::vector<std::uint8_t> src = {10, 20, 30, 40, 0, 1, 255, 0, 1, 2, 255, 255};
  BgraFrame out = scale_bgra(src, 3, 1, 2, 1);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{10, 20, 30, 40, 1, 2, 255, 128}));

  // Enlarging repeats the single pixel.
  std::vector<std::uint8_t> one = {1, 2, 3, 4};
  EXPECT_EQ(scale_bgra(one, 1, 1, 2, 2).pixels,
            (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(ScaleBgra, ShortOrEmptySourceGivesZeroPicture) {
  // One byte short of the 64 that 4x4 pixels need. The result keeps its requested size, 2 * 2 * 4
  // = 16 bytes, but is all zero and not partly filled.
  std::vector<std::uint8_t> src(4 * 4 * 4 - 1, 200);
  BgraFrame out = scale_bgra(src, 4, 4, 2, 2);
  EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(scale_bgra(src, 0, 4, 3, 1).pixels, std::vector<std::uint8_t>(12, 0));
  EXPECT_TRUE(scale_bgra(src, 2, 2, 0, 5).pixels.empty());

  // The reused frame is larger and full of 77, so old pixels would show if the buffer were not
  // both shrunk and cleared on this early exit.
  BgraFrame reused{9, 9, std::vector<std::uint8_t>(9 * 9 * 4, 77)};
  scale_bgra_into(src, 4, 4, 2, 2, reused);
  EXPECT_EQ(reused.pixels, std::vector<std::uint8_t>(16, 0));
}

}  // namespace
}  // namespace hv::screen_capture
