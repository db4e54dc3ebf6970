#include "screen_capture/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hv::screen_capture {

Dimensions target_dimensions(std::uint32_t w, std::uint32_t h, CaptureResolution resolution,
                             std::uint8_t scale) {
  const std::uint32_t box_w = resolution == CaptureResolution::P720 ? 1280 : 1920;
  const std::uint32_t box_h = resolution == CaptureResolution::P720 ? 720 : 1080;

  std::uint32_t fw = 1, fh = 1;
  if (w != 0 && h != 0) {
    if (w <= box_w && h <= box_h) {
      fw = w;
      fh = h;
    } else {
      double t = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
      auto fit = [t](std::uint32_t v) {
        double r = std::round(static_cast<double>(v) * t);  // halves away from zero
        return static_cast<std::uint32_t>(std::clamp(r, 1.0, 4294967295.0));
      };
      fw = fit(w);
      fh = fit(h);
    }
  }

  if (scale <= 99) {
    const std::uint64_t s = std::max<std::uint8_t>(scale, 50);
    auto scaled = [s](std::uint32_t v, std::uint64_t floor) {
      std::uint64_t r = std::max<std::uint64_t>(v * s / 100, floor);
      return static_cast<std::uint32_t>(r & ~std::uint64_t{1});
    };
    fw = scaled(fw, 320);
    fh = scaled(fh, 180);
  }
  if (fw < 3) fw = 2;
  if (fh < 3) fh = 2;
  return {fw, fh};
}

std::vector<SourceRange> box_ranges(std::uint32_t src, std::uint32_t dst) {
  std::vector<SourceRange> out(dst);
  if (src == 0) return out;
  for (std::uint64_t i = 0; i < dst; ++i) {
    std::uint64_t lo = i * src / dst;
    std::uint64_t hi = (i + 1) * src / dst;
    out[i].start = static_cast<std::uint32_t>(std::min<std::uint64_t>(lo, src - 1));
    out[i].end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(hi, lo + 1), src));
  }
  return out;
}

namespace {

// A part of a resize: the target pixels of `cols` × `rows`, whose column ranges count
// from the source pixel at `src` (row 0) and whose row ranges are source rows.
struct Window {
  const std::uint8_t* src = nullptr;
  std::size_t src_stride = 0;
  std::vector<SourceRange> cols;
  std::vector<SourceRange> rows;
  std::uint8_t* out = nullptr;  // the target pixel of the first column and row
  std::size_t out_stride = 0;
  // Source bytes per row that the columns cover.
  std::size_t span_bytes() const { return cols.empty() ? 0 : std::size_t{cols.back().end} * 4; }
};

// Sums every covered source pixel in 64 bits and divides; serves boxes too large for the
// fast path (more than 4095 source pixels per output pixel).
void scale_generic(const Window& w) {
  const std::vector<SourceRange>& cols = w.cols;
  const std::vector<SourceRange>& rows = w.rows;
  const std::size_t tw = cols.size();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    for (std::size_t i = 0; i < tw; ++i) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t y = rows[j].start; y < rows[j].end; ++y) {
        const std::uint8_t* p = w.src + y * w.src_stride + std::size_t{cols[i].start} * 4;
        for (std::uint32_t x = cols[i].start; x < cols[i].end; ++x, p += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      const std::uint64_t n =
          static_cast<std::uint64_t>(cols[i].end - cols[i].start) * (rows[j].end - rows[j].start);
      std::uint8_t* o = w.out + j * w.out_stride + i * 4;
      for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
}

// Reciprocals ⌈2^32 ÷ n⌉ per target column for one row height; exact for the rounded
// mean while n ≤ 4096, since every sum stays below 256 × n.
struct ReciprocalRow {
  std::uint32_t row_height = 0;
  std::vector<std::uint64_t> inv;
};

constexpr std::uint64_t kMaxFastBox = 4096;

// Small boxes (every resize the stream makes): the covered source rows of one output
// row are summed per byte into `acc`, each target column gathers at most K pixels of it
// through an index table (missing ones point at a zero pixel, so the loop has no
// branches), and the rounded means use reciprocals ⌈2^S ÷ n⌉ in narrow integers:
//   16-bit sums, S = 15, exact while n ≤ 11 (sum × 2 and the reciprocal fit 16 bits,
//   so the division is one multiply-high);
//   32-bit sums, S = 23, exact while n ≤ 181.
// Exactness: with x = sum + ⌊n ÷ 2⌋ < 256 n and the reciprocal (2^S + e) ÷ n, e < n, the
// error x·e ÷ 2^S stays below 1 while 256 n (n − 1) < 2^S.
constexpr std::uint32_t kMaxSmallColumns = 4;

template <class T>
struct BoxMath;
template <>
struct BoxMath<std::uint16_t> {
  static constexpr std::uint64_t kMaxBox = 11;
  static constexpr int kShift = 15;
  static std::uint8_t mean(std::uint16_t sum, std::uint16_t half, std::uint16_t inv) {
    const std::uint16_t twice = static_cast<std::uint16_t>((sum + half) * 2);
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(twice) * inv) >> 16);
  }
};
template <>
struct BoxMath<std::uint32_t> {
  static constexpr std::uint64_t kMaxBox = 181;
  static constexpr int kShift = 23;
  static std::uint8_t mean(std::uint32_t sum, std::uint32_t half, std::uint32_t inv) {
    return static_cast<std::uint8_t>(((sum + half) * inv) >> kShift);
  }
};

template <class T, std::uint32_t K>
void gather_columns(const T* acc, const std::uint32_t* index, std::size_t tw, T* sums) {
  for (std::size_t i = 0; i < tw; ++i, index += K, sums += 4) {
    T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::uint32_t k = 0; k < K; ++k) {
      const T* p = acc + index[k];
      s0 = static_cast<T>(s0 + p[0]);
      s1 = static_cast<T>(s1 + p[1]);
      s2 = static_cast<T>(s2 + p[2]);
      s3 = static_cast<T>(s3 + p[3]);
    }
    sums[0] = s0;
    sums[1] = s1;
    sums[2] = s2;
    sums[3] = s3;
  }
}

template <class T>
struct BoxRow {
  std::uint32_t row_height = 0;
  std::vector<T> half;  // per output byte: ⌊n ÷ 2⌋
  std::vector<T> inv;   // per output byte: ⌈2^S ÷ n⌉
};

template <class T>
void scale_small_boxes(const Window& w, std::uint32_t max_nx) {
  using Math = BoxMath<T>;
  const std::vector<SourceRange>& cols = w.cols;
  const std::vector<SourceRange>& rows = w.rows;
  const std::uint8_t* src = w.src;
  const std::size_t tw = cols.size();
  const std::size_t row_bytes = w.span_bytes();
  // acc holds the row sums plus one zero pixel at the end for unused index slots.
  std::vector<T> acc(row_bytes + 4, 0);
  std::vector<std::uint32_t> index(tw * max_nx);
  for (std::size_t i = 0; i < tw; ++i) {
    for (std::uint32_t k = 0; k < max_nx; ++k) {
      const std::uint32_t x = cols[i].start + k;
      index[i * max_nx + k] = x < cols[i].end ? x * 4 : static_cast<std::uint32_t>(row_bytes);
    }
  }
  std::vector<T> sums(tw * 4);
  std::vector<BoxRow<T>> per_height;

  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint32_t y0 = rows[j].start, ny = rows[j].end - y0;
    T* a = acc.data();
    const std::uint8_t* r0 = src + y0 * w.src_stride;
    if (ny >= 2) {
      const std::uint8_t* r1 = r0 + w.src_stride;
      for (std::size_t k = 0; k < row_bytes; ++k) a[k] = static_cast<T>(r0[k] + r1[k]);
    } else {
      for (std::size_t k = 0; k < row_bytes; ++k) a[k] = r0[k];
    }
    for (std::uint32_t y = y0 + 2; y < y0 + ny; ++y) {
      const std::uint8_t* r = src + y * w.src_stride;
      for (std::size_t k = 0; k < row_bytes; ++k) a[k] = static_cast<T>(a[k] + r[k]);
    }

    switch (max_nx) {
      case 1:
        gather_columns<T, 1>(a, index.data(), tw, sums.data());
        break;
      case 2:
        gather_columns<T, 2>(a, index.data(), tw, sums.data());
        break;
      case 3:
        gather_columns<T, 3>(a, index.data(), tw, sums.data());
        break;
      default:
        gather_columns<T, 4>(a, index.data(), tw, sums.data());
        break;
    }

    auto found = std::find_if(per_height.begin(), per_height.end(),
                              [ny](const BoxRow<T>& r) { return r.row_height == ny; });
    if (found == per_height.end()) {
      BoxRow<T> row{ny, std::vector<T>(tw * 4), std::vector<T>(tw * 4)};
      for (std::size_t i = 0; i < tw; ++i) {
        const std::uint32_t n = (cols[i].end - cols[i].start) * ny;
        for (int c = 0; c < 4; ++c) {
          row.half[i * 4 + c] = static_cast<T>(n / 2);
          row.inv[i * 4 + c] = static_cast<T>(((std::uint32_t{1} << Math::kShift) + n - 1) / n);
        }
      }
      per_height.push_back(std::move(row));
      found = per_height.end() - 1;
    }
    const T* half = found->half.data();
    const T* inv = found->inv.data();
    const T* s = sums.data();
    std::uint8_t* o = w.out + j * w.out_stride;
    for (std::size_t k = 0; k < tw * 4; ++k) o[k] = Math::mean(s[k], half[k], inv[k]);
  }
}

void scale_window(const Window& w) {
  const std::vector<SourceRange>& cols = w.cols;
  const std::vector<SourceRange>& rows = w.rows;
  const std::size_t tw = cols.size();
  std::uint64_t max_nx = 0, max_ny = 0;
  for (const auto& r : cols) max_nx = std::max<std::uint64_t>(max_nx, r.end - r.start);
  for (const auto& r : rows) max_ny = std::max<std::uint64_t>(max_ny, r.end - r.start);
  if (max_nx * max_ny > kMaxFastBox) {
    scale_generic(w);
    return;
  }
  if (max_nx <= kMaxSmallColumns) {
    const auto k = static_cast<std::uint32_t>(max_nx);
    if (max_nx * max_ny <= BoxMath<std::uint16_t>::kMaxBox) {
      scale_small_boxes<std::uint16_t>(w, k);
      return;
    }
    if (max_nx * max_ny <= BoxMath<std::uint32_t>::kMaxBox) {
      scale_small_boxes<std::uint32_t>(w, k);
      return;
    }
  }

  // Row pass: the covered source rows are summed per byte into `acc` (vectorisable);
  // column pass: each target pixel sums its column range of `acc`.
  const std::size_t row_bytes = w.span_bytes();
  std::vector<std::uint32_t> acc(row_bytes);
  std::vector<ReciprocalRow> reciprocals;  // one per distinct row height, few in practice
  const std::uint8_t* src = w.src;

  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint32_t y0 = rows[j].start, y1 = rows[j].end;
    const std::uint32_t ny = y1 - y0;
    std::uint32_t* a = acc.data();
    {
      const std::uint8_t* r0 = src + y0 * w.src_stride;
      if (ny >= 2) {
        const std::uint8_t* r1 = r0 + w.src_stride;
        for (std::size_t k = 0; k < row_bytes; ++k)
          a[k] = static_cast<std::uint32_t>(r0[k]) + r1[k];
      } else {
        for (std::size_t k = 0; k < row_bytes; ++k) a[k] = r0[k];
      }
      for (std::uint32_t y = y0 + 2; y < y1; ++y) {
        const std::uint8_t* r = src + y * w.src_stride;
        for (std::size_t k = 0; k < row_bytes; ++k) a[k] += r[k];
      }
    }

    auto found = std::find_if(reciprocals.begin(), reciprocals.end(),
                              [ny](const ReciprocalRow& r) { return r.row_height == ny; });
    if (found == reciprocals.end()) {
      ReciprocalRow row{ny, std::vector<std::uint64_t>(tw)};
      for (std::size_t i = 0; i < tw; ++i) {
        std::uint64_t n = static_cast<std::uint64_t>(cols[i].end - cols[i].start) * ny;
        row.inv[i] = ((std::uint64_t{1} << 32) + n - 1) / n;
      }
      reciprocals.push_back(std::move(row));
      found = reciprocals.end() - 1;
    }
    const std::uint64_t* inv = found->inv.data();

    std::uint8_t* o = w.out + j * w.out_stride;
    for (std::size_t i = 0; i < tw; ++i, o += 4) {
      const std::uint32_t x0 = cols[i].start, nx = cols[i].end - x0;
      const std::uint32_t* p = a + static_cast<std::size_t>(x0) * 4;
      std::uint32_t s0 = p[0], s1 = p[1], s2 = p[2], s3 = p[3];
      for (std::uint32_t k = 1; k < nx; ++k) {
        p += 4;
        s0 += p[0];
        s1 += p[1];
        s2 += p[2];
        s3 += p[3];
      }
      const std::uint32_t half = (nx * ny) / 2;
      o[0] = static_cast<std::uint8_t>(((s0 + half) * inv[i]) >> 32);
      o[1] = static_cast<std::uint8_t>(((s1 + half) * inv[i]) >> 32);
      o[2] = static_cast<std::uint8_t>(((s2 + half) * inv[i]) >> 32);
      o[3] = static_cast<std::uint8_t>(((s3 + half) * inv[i]) >> 32);
    }
  }
}

// The target indices [first, last) whose source ranges touch [start, end).
std::pair<std::uint32_t, std::uint32_t> touched_targets(const std::vector<SourceRange>& ranges,
                                                        std::uint32_t start, std::uint32_t end) {
  const auto first =
      std::ranges::partition_point(ranges, [&](const SourceRange& r) { return r.end <= start; });
  const auto last =
      std::ranges::partition_point(ranges, [&](const SourceRange& r) { return r.start < end; });
  const auto b = static_cast<std::uint32_t>(first - ranges.begin());
  return {b, std::max(b, static_cast<std::uint32_t>(last - ranges.begin()))};
}

}  // namespace

void scale_bgra_into(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                     std::uint32_t tw, std::uint32_t th, BgraFrame& out) {
  const std::size_t out_len = static_cast<std::size_t>(tw) * th * 4;
  out.width = tw;
  out.height = th;
  out.pixels.resize(out_len);
  if (sw == 0 || sh == 0 || tw == 0 || th == 0 ||
      source.size() < static_cast<std::size_t>(sw) * 4 * sh) {
    std::fill(out.pixels.begin(), out.pixels.end(), std::uint8_t{0});
    return;
  }
  scale_window({source.data(), std::size_t{sw} * 4, box_ranges(sw, tw), box_ranges(sh, th),
                out.pixels.data(), std::size_t{tw} * 4});
}

std::optional<platform::PixelRect> rescale_area(std::span<const std::uint8_t> source,
                                                std::uint32_t sw, std::uint32_t sh,
                                                const platform::PixelRect& changed,
                                                BgraFrame& out) {
  const std::uint32_t tw = out.width, th = out.height;
  if (sw == 0 || sh == 0 || tw == 0 || th == 0 ||
      source.size() < static_cast<std::size_t>(sw) * 4 * sh ||
      out.pixels.size() != std::size_t{tw} * th * 4 || changed.left >= sw || changed.top >= sh) {
    return std::nullopt;
  }
  const std::uint32_t right = changed.left + std::min(changed.width, sw - changed.left);
  const std::uint32_t bottom = changed.top + std::min(changed.height, sh - changed.top);
  auto cols = box_ranges(sw, tw);
  auto rows = box_ranges(sh, th);
  const auto [i0, i1] = touched_targets(cols, changed.left, right);
  const auto [j0, j1] = touched_targets(rows, changed.top, bottom);
  if (i0 == i1 || j0 == j1) return std::nullopt;
  const std::uint32_t x0 = cols[i0].start;
  std::vector<SourceRange> window_cols(cols.begin() + i0, cols.begin() + i1);
  for (auto& c : window_cols) {
    c.start -= x0;
    c.end -= x0;
  }
  scale_window({source.data() + std::size_t{x0} * 4, std::size_t{sw} * 4, std::move(window_cols),
                std::vector<SourceRange>(rows.begin() + j0, rows.begin() + j1),
                out.pixels.data() + (std::size_t{j0} * tw + i0) * 4, std::size_t{tw} * 4});
  return platform::PixelRect{i0, j0, i1 - i0, j1 - j0};
}

BgraFrame scale_bgra(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                     std::uint32_t tw, std::uint32_t th) {
  BgraFrame out;
  scale_bgra_into(source, sw, sh, tw, th, out);
  return out;
}

}  // namespace hv::screen_capture
