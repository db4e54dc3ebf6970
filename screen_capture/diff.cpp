#include "screen_capture/diff.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace hv::screen_capture {

namespace {

constexpr std::uint64_t kSeedBasis = 0xCBF29CE484222325ull;
constexpr std::uint64_t kWordMultiplier = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kBytePrime = 0x100000001B3ull;
constexpr int kWordRotation = 29;
constexpr std::size_t kFullTileRowBytes = kTileSize * 4;  // 256 bytes, 32 words

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline std::uint64_t mix_word(std::uint64_t h, std::uint64_t v) {
  return std::rotl((h ^ v) * kWordMultiplier, kWordRotation);
}

// One tile row segment of `bytes` bytes: whole words, then the remaining bytes.
inline std::uint64_t hash_segment(std::uint64_t h, const std::uint8_t* p, std::size_t bytes) {
  const std::size_t words = bytes / 8;
  for (std::size_t k = 0; k < words; ++k) h = mix_word(h, load_le64(p + 8 * k));
  for (std::size_t k = words * 8; k < bytes; ++k) h = (h ^ p[k]) * kBytePrime;
  return h;
}

std::uint32_t tile_extent(std::uint32_t size, std::uint32_t index) {
  return std::min<std::uint32_t>(kTileSize, size - kTileSize * index);
}

}  // namespace

TileGrid tile_grid(std::uint32_t width, std::uint32_t height) {
  TileGrid g;
  g.cols =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(width) + kTileSize - 1) / kTileSize);
  g.rows =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(height) + kTileSize - 1) / kTileSize);
  g.total = std::max<std::uint32_t>(1, g.cols * g.rows);
  return g;
}

std::uint64_t tile_hash(const BgraFrame& f, std::uint32_t col, std::uint32_t row) {
  const std::uint32_t tw = tile_extent(f.width, col), th = tile_extent(f.height, row);
  std::uint64_t h = (static_cast<std::uint64_t>(tw) * th) ^ kSeedBasis;
  for (std::uint32_t r = 0; r < th; ++r) {
    const std::size_t y = static_cast<std::size_t>(row) * kTileSize + r;
    const std::uint8_t* p =
        f.pixels.data() + (y * f.width + static_cast<std::size_t>(col) * kTileSize) * 4;
    h = hash_segment(h, p, static_cast<std::size_t>(tw) * 4);
  }
  return h;
}

void hash_tile_grid(const BgraFrame& f, std::vector<std::uint64_t>& out) {
  const TileGrid g = tile_grid(f.width, f.height);
  out.assign(static_cast<std::size_t>(g.cols) * g.rows, 0);
  if (g.cols == 0 || g.rows == 0) return;
  const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
  const std::uint32_t full_cols = f.width / kTileSize;
  const std::size_t edge_bytes = static_cast<std::size_t>(f.width % kTileSize) * 4;

  for (std::uint32_t tr = 0; tr < g.rows; ++tr) {
    const std::uint32_t th = tile_extent(f.height, tr);
    std::uint64_t* h = out.data() + static_cast<std::size_t>(tr) * g.cols;
    for (std::uint32_t c = 0; c < g.cols; ++c) {
      h[c] = (static_cast<std::uint64_t>(tile_extent(f.width, c)) * th) ^ kSeedBasis;
    }
    const std::uint8_t* line = f.pixels.data() + static_cast<std::size_t>(tr) * kTileSize * stride;
    for (std::uint32_t r = 0; r < th; ++r, line += stride) {
      std::uint32_t c = 0;
      // Four tiles side by side: four independent multiply chains keep the core busy.
      for (; c + 4 <= full_cols; c += 4) {
        const std::uint8_t* p = line + static_cast<std::size_t>(c) * kFullTileRowBytes;
        std::uint64_t a = h[c], b = h[c + 1], d = h[c + 2], e = h[c + 3];
        for (std::size_t k = 0; k < kFullTileRowBytes; k += 8) {
          a = mix_word(a, load_le64(p + k));
          b = mix_word(b, load_le64(p + kFullTileRowBytes + k));
          d = mix_word(d, load_le64(p + 2 * kFullTileRowBytes + k));
          e = mix_word(e, load_le64(p + 3 * kFullTileRowBytes + k));
        }
        h[c] = a;
        h[c + 1] = b;
        h[c + 2] = d;
        h[c + 3] = e;
      }
      for (; c < full_cols; ++c) {
        h[c] = hash_segment(h[c], line + static_cast<std::size_t>(c) * kFullTileRowBytes,
                            kFullTileRowBytes);
      }
      if (edge_bytes != 0) {
        h[c] =
            hash_segment(h[c], line + static_cast<std::size_t>(c) * kFullTileRowBytes, edge_bytes);
      }
    }
  }
}

std::vector<std::uint8_t> crop_tile(const BgraFrame& f, std::uint32_t col, std::uint32_t row) {
  const std::uint32_t tw = tile_extent(f.width, col), th = tile_extent(f.height, row);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(tw) * th * 4);
  for (std::uint32_t r = 0; r < th; ++r) {
    const std::size_t y = static_cast<std::size_t>(row) * kTileSize + r;
    std::memcpy(out.data() + static_cast<std::size_t>(r) * tw * 4,
                f.pixels.data() + (y * f.width + static_cast<std::size_t>(col) * kTileSize) * 4,
                static_cast<std::size_t>(tw) * 4);
  }
  return out;
}

std::expected<EncodedTile, std::string> encode_tile(const BgraFrame& f, std::uint32_t col,
                                                    std::uint32_t row, std::uint8_t quality) {
  EncodedTile tile;
  tile.col = static_cast<std::uint16_t>(col);
  tile.row = static_cast<std::uint16_t>(row);
  auto pixels = crop_tile(f, col, row);
  auto r = encode_jpeg_bgra(pixels, tile_extent(f.width, col), tile_extent(f.height, row), quality,
                            tile.jpeg);
  if (!r) return std::unexpected(r.error());
  return tile;
}

// ---------------------------------------------------------------- TileDiffer

void TileDiffer::reset_tile_state() {
  hashes_.clear();
  reduced_.clear();
  reduced_count_ = 0;
  has_prev_ = false;
  prev_width_ = prev_height_ = 0;
}

int TileDiffer::reduced_age(std::uint32_t col, std::uint32_t row) const {
  const TileGrid g = tile_grid(prev_width_, prev_height_);
  if (!has_prev_ || col >= g.cols || row >= g.rows) return -1;
  const std::size_t i = static_cast<std::size_t>(row) * g.cols + col;
  return i < reduced_.size() ? reduced_[i] : -1;
}

void TileDiffer::set_reduced(std::size_t index, std::int16_t age) {
  const bool was = reduced_[index] != kNotReduced, is = age != kNotReduced;
  reduced_count_ += static_cast<std::size_t>(is) - static_cast<std::size_t>(was);
  reduced_[index] = age;
}

void TileDiffer::mark_all_reduced() {
  if (!has_prev_ || prev_width_ == 0 || prev_height_ == 0) return;
  std::fill(reduced_.begin(), reduced_.end(), std::int16_t{0});
  reduced_count_ = reduced_.size();
}

// Encodes the tile straight from the picture (no crop copy) into the next pooled entry.
bool TileDiffer::encode_into_pool(const BgraFrame& f, std::uint32_t col, std::uint32_t row,
                                  std::uint8_t quality, std::string& error) {
  if (tile_count_ == tile_pool_.size()) tile_pool_.emplace_back();
  EncodedTile& t = tile_pool_[tile_count_];
  t.col = static_cast<std::uint16_t>(col);
  t.row = static_cast<std::uint16_t>(row);
  const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
  const std::uint8_t* p = f.pixels.data() + static_cast<std::size_t>(row) * kTileSize * stride +
                          static_cast<std::size_t>(col) * kTileSize * 4;
  auto r = encoder_.encode(p, tile_extent(f.width, col), stride, tile_extent(f.height, row),
                           quality, t.jpeg);
  if (!r) {
    error = r.error();
    return false;
  }
  ++tile_count_;
  return true;
}

TileDiffResult TileDiffer::diff_tiles(const BgraFrame& f, std::uint8_t q, bool force_full,
                                      std::optional<std::span<const platform::PixelRect>> parts) {
  TileDiffResult result;
  const std::uint32_t w = f.width, h = f.height;
  if (f.pixels.size() != static_cast<std::size_t>(w) * h * 4) {
    result.kind = TileDiffResult::Kind::Failed;
    result.error = kJpegSizeMismatch;
    return result;
  }
  const TileGrid g = tile_grid(w, h);
  const std::size_t cells = static_cast<std::size_t>(g.cols) * g.rows;

  const bool same_size = has_prev_ && w == prev_width_ && h == prev_height_;
  if (!same_size) {
    hashes_.assign(cells, 0);
    reduced_.assign(cells, kNotReduced);
    reduced_count_ = 0;
  }
  const bool compare = same_size && !force_full;
  has_prev_ = true;
  prev_width_ = w;
  prev_height_ = h;

  changed_.clear();
  // Only tiles under a changed part can hash differently; when most are, hashing the
  // whole grid at once is faster.
  std::size_t touched = cells;
  if (compare && parts) {
    touched_.assign(cells, 0);
    touched = 0;
    for (const auto& p : *parts) {
      if (p.width == 0 || p.height == 0 || p.left >= w || p.top >= h) continue;
      const std::uint32_t last_x = p.left + std::min(p.width, w - p.left) - 1;
      const std::uint32_t last_y = p.top + std::min(p.height, h - p.top) - 1;
      for (std::uint32_t r = p.top / kTileSize; r <= last_y / kTileSize; ++r) {
        for (std::uint32_t c = p.left / kTileSize; c <= last_x / kTileSize; ++c) {
          auto& mark = touched_[static_cast<std::size_t>(r) * g.cols + c];
          touched += mark == 0;
          mark = 1;
        }
      }
    }
  }
  if (touched * 2 <= cells) {
    for (std::size_t i = 0; i < cells; ++i) {
      if (!touched_[i]) continue;
      const std::uint64_t hash = tile_hash(f, static_cast<std::uint32_t>(i % g.cols),
                                           static_cast<std::uint32_t>(i / g.cols));
      if (hash != hashes_[i]) changed_.push_back(static_cast<std::uint32_t>(i));
      hashes_[i] = hash;
    }
  } else {
    hash_tile_grid(f, new_hashes_);
    for (std::size_t i = 0; i < cells; ++i) {
      if (!compare || new_hashes_[i] != hashes_[i]) {
        changed_.push_back(static_cast<std::uint32_t>(i));
      }
    }
    hashes_.swap(new_hashes_);
  }
  result.changed_count = changed_.size();

  std::uint8_t q_used = q;
  bool tiles_form = false;
  if (compare) {
    const std::size_t changed = changed_.size();
    if (static_cast<float>(changed) > static_cast<float>(g.total) * 0.2f) {
      const int lowered = std::max(30, std::max(0, static_cast<int>(q) - 28));
      q_used = static_cast<std::uint8_t>(std::min<int>(q, lowered));
    }
    tiles_form =
        static_cast<std::uint64_t>(changed) * 10 <= static_cast<std::uint64_t>(g.total) * 6;
  }
  result.changed_quality = q_used;

  if (!tiles_form) {
    if (auto r = encoder_.encode_bgra(f.pixels, w, h, q_used, full_jpeg_); !r) {
      result.kind = TileDiffResult::Kind::Failed;
      result.error = r.error();
      return result;
    }
    const bool reduced = q_used < q && w != 0 && h != 0;
    std::fill(reduced_.begin(), reduced_.end(), reduced ? std::int16_t{0} : kNotReduced);
    reduced_count_ = reduced ? reduced_.size() : 0;
    result.kind = TileDiffResult::Kind::FullFrame;
    result.jpeg = full_jpeg_;
    return result;
  }

  // Tiles form: the changed tiles at q_used, in row-major order.
  tile_count_ = 0;
  auto failed = [&](std::string error) {
    result.kind = TileDiffResult::Kind::Failed;
    result.error = std::move(error);
    return result;
  };
  std::string error;
  changed_mark_.assign(cells, 0);
  for (std::uint32_t i : changed_) {
    changed_mark_[i] = 1;
    if (!encode_into_pool(f, i % g.cols, i / g.cols, q_used, error)) return failed(error);
    set_reduced(i, q_used < q ? std::int16_t{0} : kNotReduced);
  }

  // Refinement: age every waiting tile that did not change; collect up to 24 that have
  // stayed still long enough, walking in (col, row) order.
  refine_.clear();
  if (reduced_count_ != 0) {
    for (std::uint32_t col = 0; col < g.cols; ++col) {
      for (std::uint32_t row = 0; row < g.rows; ++row) {
        const std::size_t i = static_cast<std::size_t>(row) * g.cols + col;
        if (reduced_[i] == kNotReduced || changed_mark_[i]) continue;
        reduced_[i] = static_cast<std::int16_t>(std::min(reduced_[i] + 1, 255));
        if (reduced_[i] >= kRefineAge && refine_.size() < kMaxRefinePerCall) {
          refine_.push_back(static_cast<std::uint32_t>(i));
        }
      }
    }
  }
  for (std::uint32_t i : refine_) {
    if (!encode_into_pool(f, i % g.cols, i / g.cols, q, error)) return failed(error);
    set_reduced(i, kNotReduced);
  }

  result.kind = TileDiffResult::Kind::Tiles;
  result.tiles = std::span<const EncodedTile>(tile_pool_.data(), tile_count_);
  return result;
}

}  // namespace hv::screen_capture
