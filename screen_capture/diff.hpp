#pragma once
// Tile differ: cuts each picture into 64 × 64 tiles, finds the tiles whose hash changed
// since the previous picture and answers either the whole picture as one JPEG or the
// changed tiles, each a JPEG of its own. Under heavy change it lowers the quality and
// later resends the tiles that went out at the lower quality once they stay still.
// Used by the stream thread only.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "screen_capture/frame.hpp"
#include "screen_capture/jpeg.hpp"

namespace hv::screen_capture {

struct TileGrid {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::uint32_t total = 1;  // max(1, cols × rows)
};
TileGrid tile_grid(std::uint32_t width, std::uint32_t height);

// 64-bit hash of one tile's pixels, row by row, eight bytes at a time.
std::uint64_t tile_hash(const BgraFrame& frame, std::uint32_t col, std::uint32_t row);

// The tile's rows packed: tw × th × 4 bytes.
std::vector<std::uint8_t> crop_tile(const BgraFrame& frame, std::uint32_t col, std::uint32_t row);

// crop and encode with a fresh encoder.
std::expected<EncodedTile, std::string> encode_tile(const BgraFrame& frame, std::uint32_t col,
                                                    std::uint32_t row, std::uint8_t quality);

// What one diff answers. The views point into the differ and stay valid until its next
// call.
struct TileDiffResult {
  enum class Kind : std::uint8_t { FullFrame, Tiles, Failed };
  Kind kind = Kind::Tiles;
  std::span<const std::uint8_t> jpeg;  // FullFrame
  std::span<const EncodedTile> tiles;  // Tiles: changed ones row-major, then refined ones
  std::string error;                   // Failed
  std::uint8_t changed_quality = 0;    // quality of the whole picture or the changed tiles
  std::size_t changed_count = 0;       // changed tiles found (before the form was chosen)
};

class TileDiffer {
 public:
  static constexpr std::uint8_t kRefineAge = 3;
  static constexpr std::size_t kMaxRefinePerCall = 24;

  // With `changed`, the parts of the picture that may differ from the previous one (every
  // changed pixel inside one of them): only the tiles they touch are hashed again, with
  // the same answer as a diff of the whole picture.
  TileDiffResult diff_tiles(
      const BgraFrame& frame, std::uint8_t quality, bool force_full,
      std::optional<std::span<const platform::PixelRect>> changed = std::nullopt);
  // Forgets every hash and every reduced tile.
  void reset_tile_state();
  // Records every tile of the last picture's grid as sent at reduced quality (age 0);
  // for a whole picture that replaced the differ's answer at a lower quality.
  void mark_all_reduced();

  // The differ's compressor, for whole-picture re-encodes on the same thread.
  JpegEncoder& encoder() { return encoder_; }

  bool has_reduced_tiles() const { return reduced_count_ != 0; }
  std::size_t reduced_tile_count() const { return reduced_count_; }
  // Age of a reduced tile, or -1 when the tile is not recorded.
  int reduced_age(std::uint32_t col, std::uint32_t row) const;

 private:
  static constexpr std::int16_t kNotReduced = -1;

  void set_reduced(std::size_t index, std::int16_t age);
  bool encode_into_pool(const BgraFrame& frame, std::uint32_t col, std::uint32_t row,
                        std::uint8_t quality, std::string& error);

  // Hashes of the last picture, row-major; valid for the whole grid while has_prev_.
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint64_t> new_hashes_;
  // Age of each tile last sent at reduced quality, or kNotReduced.
  std::vector<std::int16_t> reduced_;
  std::size_t reduced_count_ = 0;
  bool has_prev_ = false;
  std::uint32_t prev_width_ = 0;
  std::uint32_t prev_height_ = 0;

  // Reused across calls.
  JpegEncoder encoder_;
  std::vector<std::uint8_t> full_jpeg_;
  std::vector<EncodedTile> tile_pool_;
  std::size_t tile_count_ = 0;
  std::vector<std::uint32_t> changed_;
  std::vector<std::uint8_t> changed_mark_;
  std::vector<std::uint32_t> refine_;
  std::vector<std::uint8_t> touched_;
};

// Hashes every tile of the grid into `out` (row-major), several tiles at a time; the
// same values as `tile_hash`.
void hash_tile_grid(const BgraFrame& frame, std::vector<std::uint64_t>& out);

}  // namespace hv::screen_capture
