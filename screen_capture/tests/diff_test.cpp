/*
 * Checks the tile differ against an independent hash, a synthetic desktop and random noise. A
 * first call stores a picture's hashes, and later calls on the same differ return the changed
 * tiles, a whole picture, or tiles sent earlier at reduced quality that are due for refinement.
 * The differ keeps hashes and waiting ages between calls, so the number and order of the calls are
 * part of what is tested; tables that need a clean start create a new differ for each case. The
 * last tests run the oversize replacement on the same state.
 */
#include "screen_capture/diff.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "core/random.hpp"
#include "screen_capture/stream_pacing.hpp"
#include "screen_capture/tests/jpeg_decode.hpp"
#include "testing/synthetic_desktop.hpp"

namespace hv::screen_capture {
namespace {

using Kind = TileDiffResult::Kind;

// The tile hash as written down: byte by byte, little-endian words.
std::uint64_t reference_hash(const BgraFrame& f, std::uint32_t col, std::uint32_t row) {
  // Tiles at the right and bottom edges are cut to the picture: at width 1365, column 21 is 1365 -
  // 1344 = 21 pixels wide.
  const std::uint32_t tw = std::min(64u, f.width - 64 * col),
                      th = std::min(64u, f.height - 64 * row);
  // The pixel count enters the start value, so tiles of different area do not start from the same
  // hash.
  std::uint64_t h = (std::uint64_t{tw} * th) ^ 0xCBF29CE484222325ull;
  for (std::uint32_t r = 0; r < th; ++r) {
    const std::uint8_t* p = f.pixels.data() + ((64ull * row + r) * f.width + 64ull * col) * 4;
    const std::size_t n = tw * 4ull;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v = 0;
      // Building the word from its highest byte down gives the little-endian value whatever the
      // byte order of the machine.
      for (int b = 7; b >= 0; --b) v = (v << 8) | p[i + b];
      h = std::rotl((h ^ v) * 0x9E3779B97F4A7C15ull, 29);
    }
    // The bytes left over are hashed at the end of each row and not joined to the next one. A row
    // of 21 pixels has 84 bytes: ten words and 4 single bytes.
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  }
  return h;
}

BgraFrame random_frame(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  BgraFrame f{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  // The seed makes the noise repeatable, so a failing case shows the same picture on the next run.
  core::SeededRandom rng(seed);
  rng.fill(f.pixels);
  return f;
}

TEST(TileDiffHash, GridMatchesTheDefinition) {
  // The widths vary the last column: 1366 leaves 22 pixels, exactly 11 words; 1365 leaves 21, with
  // a tail; 129 leaves a single pixel, which is tail only; 320 divides evenly into 5 columns.
  struct Case {
    std::uint32_t w, h, cols;
  } cases[] = {{1366, 70, 22}, {1365, 65, 22}, {64, 64, 1}, {63, 1, 1},
               {129, 130, 3},  {1, 1, 1},      {320, 8, 5}, {575, 3, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    BgraFrame f = random_frame(c.w, c.h, c.w * 31 + c.h);
    EXPECT_EQ(tile_grid(c.w, c.h).cols, c.cols);
    std::vector<std::uint64_t> grid;
    hash_tile_grid(f, grid);
    const TileGrid g = tile_grid(c.w, c.h);
    ASSERT_EQ(grid.size(), std::size_t{g.cols} * g.rows);
    for (std::uint32_t row = 0; row < g.rows; ++row) {
      for (std::uint32_t col = 0; col < g.cols; ++col) {
        // The single-tile and whole-grid functions are both held to the reference, so agreement
        // between the two alone is not enough.
        EXPECT_EQ(tile_hash(f, col, row), reference_hash(f, col, row));
        EXPECT_EQ(grid[row * g.cols + col], reference_hash(f, col, row));
      }
    }
  }
  // An empty picture still has a total of 1, so a share computed from it does not divide by zero.
  EXPECT_EQ(tile_grid(0, 0).total, 1u);
}

TEST(TileDiffHash, SeesOneChangedByteInEachPlace) {
  BgraFrame f = random_frame(1365, 70, 9);  // edge column with tail bytes
  // The places are the first byte, the last byte of the first word, the last byte of the top row,
  // which lies in the edge tile's tail, and the last byte of the picture.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{7}, std::size_t{(1365 - 21) * 4 + 83}, f.pixels.size() - 1}) {
    BgraFrame g = f;
    g.pixels[at] ^= 1;
    std::vector<std::uint64_t> a, b;
    hash_tile_grid(f, a);
    hash_tile_grid(g, b);
    EXPECT_NE(a, b) << at;
  }
}

// Shares a desktop of 1920 x 1080, which makes 30 columns and 17 rows, 510 tiles in all. The
// bottom row is only 56 pixels high.
class TileDiffFixture : public ::testing::Test {
 protected:
  TileDiffFixture() : desk_(1920, 1080), base_(desk_.frame()) {}

  // The base picture with the first `n` tiles (row-major) retyped.
  BgraFrame changed(std::size_t n, std::uint32_t variant = 0) {
    BgraFrame f = base_;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t col = static_cast<std::uint32_t>(i % 30),
                          row = static_cast<std::uint32_t>(i / 30);
      desk_.retype_tile(f, col, row);
      // Overwrites the first byte of the tile after retyping, so that two variants of the same
      // tiles are certain to differ from each other.
      f.pixels[(static_cast<std::size_t>(row * 64) * 1920 + col * 64) * 4] =
          static_cast<std::uint8_t>(variant);
    }
    return f;
  }

  // Must stay declared before `base_`, whose initializer takes its picture from it.
  test_support::SyntheticDesktop desk_;
  BgraFrame base_;
  TileDiffer differ_;
};

TEST_F(TileDiffFixture, FirstCallResetAndSizeChangeGiveWholePicture) {
  auto r = differ_.diff_tiles(base_, 70, false);
  ASSERT_EQ(r.kind, Kind::FullFrame);
  EXPECT_EQ(r.changed_quality, 70);
  EXPECT_FALSE(differ_.has_reduced_tiles());
  auto d = test_support::decode_jpeg(r.jpeg);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 1920);
  EXPECT_GT(test_support::psnr_bgr(base_.pixels, d->bgrx), 30.0);

  // The same picture again gives an empty tile list, not a whole picture: the first call stored
  // its hashes.
  r = differ_.diff_tiles(base_, 70, false);
  EXPECT_EQ(r.kind, Kind::Tiles);
  EXPECT_TRUE(r.tiles.empty());

  differ_.reset_tile_state();
  EXPECT_EQ(differ_.diff_tiles(base_, 70, false).kind, Kind::FullFrame);

  // Another size cannot be compared tile by tile, so it forces a whole picture, and the call after
  // it compares again.
  BgraFrame small = random_frame(640, 480, 3);
  r = differ_.diff_tiles(small, 70, false);
  EXPECT_EQ(r.kind, Kind::FullFrame);
  EXPECT_EQ(r.changed_quality, 70);
  EXPECT_EQ(differ_.diff_tiles(small, 70, false).kind, Kind::Tiles);
}

// 102 of 510 tiles are exactly 20 % and keep the asked quality; one more drops it to 42 and marks
// the tiles as reduced. 306 are exactly 60 % and still go as tiles; 307 turn into a whole picture,
// which marks all 510.
TEST_F(TileDiffFixture, WorkedFiguresOf510Tiles) {
  struct Case {
    std::size_t changed;
    Kind kind;
    std::uint8_t quality;
    std::size_t reduced;
  } cases[] = {
      {0, Kind::Tiles, 70, 0},     {102, Kind::Tiles, 70, 0},       {103, Kind::Tiles, 42, 103},
      {306, Kind::Tiles, 42, 306}, {307, Kind::FullFrame, 42, 510},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    // A new differ per case keeps reduced marks from an earlier case out of the counts.
    TileDiffer differ;
    differ.diff_tiles(base_, 70, false);
    BgraFrame f = changed(c.changed);
    auto r = differ.diff_tiles(f, 70, false);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.changed_count, c.changed);
    EXPECT_EQ(r.changed_quality, c.quality);
    EXPECT_EQ(differ.reduced_tile_count(), c.reduced);
    if (c.kind == Kind::Tiles) {
      ASSERT_EQ(r.tiles.size(), c.changed);
      for (std::size_t i = 0; i < r.tiles.size(); ++i) {  // row-major order
        EXPECT_EQ(r.tiles[i].col, i % 30);
        EXPECT_EQ(r.tiles[i].row, i / 30);
      }
    }
  }
}

TEST_F(TileDiffFixture, EdgeTilesAreNarrowerAndDecode) {
  BgraFrame f = random_frame(1365, 100, 5);
  differ_.diff_tiles(f, 70, false);
  BgraFrame g = f;
  // The last pixel lies in column 21, row 1. That tile is 1365 - 21 * 64 = 21 pixels wide and 100
  // - 64 = 36 high, and its JPEG must have that size, without padding to 64.
  g.pixels[(99 * 1365 + 1364) * 4] ^= 0xFF;  // bottom-right tile only
  auto r = differ_.diff_tiles(g, 70, false);
  ASSERT_EQ(r.kind, Kind::Tiles);
  ASSERT_EQ(r.tiles.size(), 1u);
  EXPECT_EQ(r.tiles[0].col, 21);
  EXPECT_EQ(r.tiles[0].row, 1);
  auto d = test_support::decode_jpeg(r.tiles[0].jpeg);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 21);
  EXPECT_EQ(d->height, 36);
}

TEST_F(TileDiffFixture, ForceFullUpdatesHashesAndClearsReduced) {
  differ_.diff_tiles(base_, 70, false);
  // 200 tiles are 39 %, which is enough for reduced quality but not for a whole picture.
  BgraFrame f = changed(200);
  differ_.diff_tiles(f, 70, false);
  EXPECT_EQ(differ_.reduced_tile_count(), 200u);
  auto r = differ_.diff_tiles(f, 70, true);
  EXPECT_EQ(r.kind, Kind::FullFrame);
  EXPECT_EQ(r.changed_quality, 70);
  EXPECT_FALSE(differ_.has_reduced_tiles());
  // An empty result shows that the forced picture left the hashes in step with the screen.
  r = differ_.diff_tiles(f, 70, false);
  EXPECT_EQ(r.kind, Kind::Tiles);
  EXPECT_TRUE(r.tiles.empty());
}

// The reduced quality is 28 below the request but not under 30: 90 gives 62, and 40 gives 30
// instead of 12. Requests of 30 and 25 stay as they are, and then no tile is recorded, since
// nothing was lost.
TEST_F(TileDiffFixture, ReducedQualityByRequest) {
  struct Case {
    std::uint8_t q, reduced_q;
    std::size_t recorded;
  } cases[] = {{30, 30, 0}, {25, 25, 0}, {40, 30, 200}, {90, 62, 200}, {70, 42, 200}};
  BgraFrame f = changed(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.q));
    TileDiffer differ;
    differ.diff_tiles(base_, c.q, false);
    auto r = differ.diff_tiles(f, c.q, false);
    EXPECT_EQ(r.changed_quality, c.reduced_q);
    EXPECT_EQ(differ.reduced_tile_count(), c.recorded);
  }
}

// A whole picture at reduced quality on a still screen is refined 24 tiles per call,
// from the third call after it to the twenty-fourth.
TEST_F(TileDiffFixture, RefinementOfAReducedWholePicture) {
  differ_.diff_tiles(base_, 70, false);
  BgraFrame f = changed(400);
  // 400 of 510 tiles are over 60 %, so the picture goes out whole at reduced quality and all its
  // tiles wait, including the unchanged ones.
  ASSERT_EQ(differ_.diff_tiles(f, 70, false).kind, Kind::FullFrame);
  ASSERT_EQ(differ_.reduced_tile_count(), 510u);

  std::vector<std::pair<int, int>> order;
  std::vector<std::size_t> per_call;
  for (int call = 1; call <= 25; ++call) {
    auto r = differ_.diff_tiles(f, 70, false);
    ASSERT_EQ(r.kind, Kind::Tiles);
    per_call.push_back(r.tiles.size());
    for (const auto& t : r.tiles) order.emplace_back(t.col, t.row);
  }
  // 510 tiles are 21 calls of 24 and a last one of 6. The first two calls send nothing because the
  // tiles only become due at age 3.
  std::vector<std::size_t> want(25, 24);
  want[0] = want[1] = 0;
  want[23] = 6;
  want[24] = 0;
  EXPECT_EQ(per_call, want);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));  // (col, row) order throughout
  // As many different tiles as were sent in total, so none was refined twice.
  EXPECT_EQ(std::set(order.begin(), order.end()).size(), 510u);
  EXPECT_FALSE(differ_.has_reduced_tiles());
}

TEST_F(TileDiffFixture, ChangedTileWhileWaitingRestartsOrLeaves) {
  differ_.diff_tiles(base_, 70, false);
  BgraFrame a = changed(150, 1);  // 29 % changed: reduced
  differ_.diff_tiles(a, 70, false);
  // A tile enters at age 0, and a later call in which it does not change adds 1.
  EXPECT_EQ(differ_.reduced_age(0, 0), 0);
  differ_.diff_tiles(a, 70, false);
  EXPECT_EQ(differ_.reduced_age(0, 0), 1);
  EXPECT_EQ(differ_.reduced_age(0, 1), 1);

  BgraFrame b = changed(150, 2);  // all 150 change again at reduced quality: ages restart
  auto r = differ_.diff_tiles(b, 70, false);
  EXPECT_EQ(r.tiles.size(), 150u);
  EXPECT_EQ(differ_.reduced_age(0, 0), 0);

  BgraFrame c = b;  // now one tile changes alone, at full quality: it leaves
  desk_.retype_tile(c, 3, 0);
  // Byte 768 is the start of tile (3, 0), which is flipped on top of the retyping.
  c.pixels[3 * 64 * 4] ^= 0x55;
  r = differ_.diff_tiles(c, 70, false);
  ASSERT_EQ(r.tiles.size(), 1u);
  EXPECT_EQ(r.changed_quality, 70);
  // -1 means that the tile is not waiting. It was just sent at full quality, so refining it would
  // repeat the work, while its neighbour goes on ageing.
  EXPECT_EQ(differ_.reduced_age(3, 0), -1);
  EXPECT_EQ(differ_.reduced_age(4, 0), 1);
}

TEST_F(TileDiffFixture, DueTilesBeyondBudgetKeepAgeing) {
  differ_.diff_tiles(base_, 70, false);
  // The 150 tiles fill 30 columns of 5 rows. In (col, row) order the first 24 are columns 0 to 3
  // and four tiles of column 4, so tile (29, 4) is the last in line.
  BgraFrame f = changed(150);
  differ_.diff_tiles(f, 70, false);
  for (int i = 0; i < 2; ++i) differ_.diff_tiles(f, 70, false);
  auto r = differ_.diff_tiles(f, 70, false);  // age 3: first 24 in (col, row) order
  ASSERT_EQ(r.tiles.size(), 24u);
  EXPECT_EQ(r.tiles[0].col, 0);
  EXPECT_EQ(r.tiles[0].row, 0);
  EXPECT_EQ(r.tiles[1].col, 0);
  EXPECT_EQ(r.tiles[1].row, 1);
  EXPECT_EQ(differ_.reduced_age(29, 4), 3);  // not taken yet
  differ_.diff_tiles(f, 70, false);
  EXPECT_EQ(differ_.reduced_age(29, 4), 4);
}

TEST_F(TileDiffFixture, MalformedFrameFailsWithoutTouchingState) {
  differ_.diff_tiles(base_, 70, false);
  // 100 bytes stand where 1920 * 1080 * 4 = 8,294,400 are needed.
  BgraFrame bad{1920, 1080, std::vector<std::uint8_t>(100)};
  auto r = differ_.diff_tiles(bad, 70, false);
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_EQ(r.error, "boyut uyuşmuyor");
  // No tile differs from the base picture, so the failed call left the stored hashes alone.
  EXPECT_TRUE(differ_.diff_tiles(base_, 70, false).tiles.empty());
}

TEST_F(TileDiffFixture, OversizeReplacementMarksEveryTileForRefinement) {
  differ_.diff_tiles(base_, 70, false);
  // 20 tiles are about 4 %, so they go at full quality, and the marks found later can only come
  // from the replacement.
  BgraFrame f = changed(20);
  auto r = differ_.diff_tiles(f, 70, false);
  ASSERT_EQ(r.kind, Kind::Tiles);
  EXPECT_FALSE(differ_.has_reduced_tiles());

  auto rep = replace_oversized_frame(differ_, f, 70, 1234);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->quality, 55);  // a desktop fits at the first step
  // Byte 9 of the message is its quality byte, which must agree with the quality reported beside
  // it.
  EXPECT_EQ(rep->message[9], 55);
  EXPECT_LT(rep->message.size(), kOversizeLimit);
  EXPECT_EQ(differ_.reduced_tile_count(), 510u);
}

TEST_F(TileDiffFixture, OversizeStepDownEndsAtTheEncodersFloor) {
  // Noise hardly compresses, so the replacement steps through 55 and 40 and ends at 25, still over
  // the limit; it is returned all the same.
  BgraFrame noise = random_frame(1920, 1080, 77);  // too large at every quality
  differ_.diff_tiles(noise, 70, false);
  auto rep = replace_oversized_frame(differ_, noise, 70, 1);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->quality, 25);
  EXPECT_EQ(rep->message[9], 25);
  EXPECT_GE(rep->message.size(), kOversizeLimit);
  EXPECT_EQ(differ_.reduced_tile_count(), 510u);

  TileDiffer low;
  low.diff_tiles(noise, 20, false);
  // 20 - 15 = 5 is raised to the floor of 25. That is better than what was asked for, so no tile
  // is marked.
  rep = replace_oversized_frame(low, noise, 20, 1);  // 25 is no reduction of 20
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->quality, 25);
  EXPECT_FALSE(low.has_reduced_tiles());
}

}  // namespace
}  // namespace hv::screen_capture
