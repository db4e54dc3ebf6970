/*
 * Encodes synthetic desktop pictures to JPEG and checks size, quality and errors, mostly by
 * decoding the result again. The free functions, the reusable encoder and the tile encoder are
 * held against each other: for the same pixels and quality they must give identical bytes.
 */
#include "screen_capture/jpeg.hpp"

#include <gtest/gtest.h>

#include "screen_capture/diff.hpp"
#include "screen_capture/tests/jpeg_decode.hpp"
#include "testing/synthetic_desktop.hpp"

namespace hv::screen_capture {
namespace {

using test_support::decode_jpeg;
using test_support::psnr_bgr;

TEST(JpegEncode, DecodesBackToTheSourcePicture) {
  test_support::SyntheticDesktop desk(1920, 1080);
  const BgraFrame& f = desk.frame();
  struct Case {
    std::uint8_t quality;
    double min_psnr;
  } cases[] = {{70, 31.0}, {42, 27.0}, {90, 34.0}};
  std::size_t previous_size = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.quality));
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(encode_jpeg_bgra(f.pixels, f.width, f.height, c.quality, jpeg).has_value());
    ASSERT_GE(jpeg.size(), 4u);
    // FF D8 is the marker that starts a JPEG stream.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    auto d = decode_jpeg(jpeg);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->width, 1920);
    EXPECT_EQ(d->height, 1080);
    EXPECT_EQ(d->subsampling, TJSAMP_420);
    const double psnr = psnr_bgr(f.pixels, d->bgrx);
    EXPECT_GE(psnr, c.min_psnr);
    EXPECT_LT(jpeg.size(), f.pixels.size() / 8);
    // A size that differs from the previous quality's shows that the quality setting reaches the
    // encoder.
    EXPECT_NE(jpeg.size(), previous_size);
    previous_size = jpeg.size();
  }
}

TEST(JpegEncode, QualityIsClampedTo25Through90) {
  test_support::SyntheticDesktop desk(200, 120);
  const BgraFrame& f = desk.frame();
  auto enc = [&](std::uint8_t q) {
    return encode_jpeg_frame(f.pixels, f.width, f.height, q).value();
  };
  EXPECT_EQ(enc(0), enc(25));
  EXPECT_EQ(enc(10), enc(25));
  EXPECT_EQ(enc(100), enc(90));
  // One step above the lower bound must already make a difference; otherwise a higher floor would
  // go unnoticed.
  EXPECT_NE(enc(26), enc(25));
}

TEST(JpegEncode, Errors) {
  // Filled beforehand so that the last check can tell whether failed calls empty the output.
  std::vector<std::uint8_t> out = {1, 2, 3};
  std::vector<std::uint8_t> short_buf(10 * 10 * 4 - 1);
  EXPECT_EQ(encode_jpeg_bgra(short_buf, 10, 10, 70, out).error(), "boyut uyuşmuyor");
  // The buffer has the right length for 70000 by 1, so the size check passes and the width, beyond
  // JPEG's 16-bit limit, is what fails.
  std::vector<std::uint8_t> wide(70000 * 4);
  EXPECT_EQ(encode_jpeg_bgra(wide, 70000, 1, 70, out).error(), "boyut taşması");
  EXPECT_EQ(encode_jpeg_bgra({}, 0, 0, 70, out).error(), "jpeg kodlanamadı");
  EXPECT_TRUE(out.empty());
}

TEST(JpegEncode, ReusedEncoderReplacesOutputAndMatchesFreshOne) {
  JpegEncoder encoder;
  test_support::SyntheticDesktop big(640, 480, 3), small(64, 64, 4);
  std::vector<std::uint8_t> out;
  // The larger picture goes first, so bytes left over from it would show in the smaller result.
  ASSERT_TRUE(encoder.encode_bgra(big.frame().pixels, 640, 480, 70, out));
  ASSERT_TRUE(encoder.encode_bgra(small.frame().pixels, 64, 64, 70, out));
  EXPECT_EQ(out, encode_jpeg_frame(small.frame().pixels, 64, 64, 70).value());
}

TEST(JpegEncode, TileFromPitchEqualsCroppedTile) {
  test_support::SyntheticDesktop desk(1365, 200);
  const BgraFrame& f = desk.frame();
  JpegEncoder encoder;
  for (std::uint32_t col : {0u, 5u, 21u}) {  // column 21 is 21 pixels wide
    SCOPED_TRACE(col);
    auto tile = encode_tile(f, col, 3, 60);  // row 3 is 8 pixels high
    ASSERT_TRUE(tile.has_value());
    std::vector<std::uint8_t> direct;
    // Column 21 starts at 21 × 64 = 1344, which leaves 1365 - 1344 = 21 pixels.
    const std::uint32_t tw = std::min(64u, 1365 - col * 64);
    // Encodes in place: the pointer goes to the tile's first pixel and the pitch is the full
    // picture's row, 1365 × 4 bytes, so each step down lands in the same column.
    ASSERT_TRUE(encoder.encode(f.pixels.data() + (3 * 64 * 1365 + col * 64) * 4, tw, 1365 * 4, 8,
                               60, direct));
    EXPECT_EQ(direct, tile->jpeg);
    auto d = decode_jpeg(direct);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->width, static_cast<int>(tw));
    EXPECT_EQ(d->height, 8);
    EXPECT_GT(psnr_bgr(crop_tile(f, col, 3), d->bgrx), 25.0);
  }
}

}  // namespace
}  // namespace hv::screen_capture
