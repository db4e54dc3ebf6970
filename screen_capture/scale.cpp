#include "screen_capture/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hv::screen_capture {

Dimensions target_dimensions(std::uint32_t w, std::uint32_t h, ResolutionPreset resolution,
                             std::uint8_t scale) {
  const std::uint32_t box_w = resolution == ResolutionPreset::P720 ? 1280 : 1920;
  const std::uint32_t box_h = resolution == ResolutionPreset::P720 ? 720 : 1080;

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

// Sums every covered source pixel in 64 bits and divides; serves boxes too large for the
// fast path (more than 4095 source pixels per output pixel).
void scale_generic(const std::uint8_t* src, std::uint32_t sw, const std::vector<SourceRange>& cols,
                   const std::vector<SourceRange>& rows, std::uint8_t* out) {
  const std::size_t tw = cols.size();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    for (std::size_t i = 0; i < tw; ++i) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t y = rows[j].start; y < rows[j].end; ++y) {
        const std::uint8_t* p = src + (static_cast<std::size_t>(y) * sw + cols[i].start) * 4;
        for (std::uint32_t x = cols[i].start; x < cols[i].end; ++x, p += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      const std::uint64_t n = static_cast<std::uint64_t>(cols[i].end - cols[i].start) *
                              (rows[j].end - rows[j].start);
      std::uint8_t* o = out + (j * tw + i) * 4;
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
  const auto cols = box_ranges(sw, tw);
  const auto rows = box_ranges(sh, th);

  std::uint64_t max_nx = 0, max_ny = 0;
  for (const auto& r : cols) max_nx = std::max<std::uint64_t>(max_nx, r.end - r.start);
  for (const auto& r : rows) max_ny = std::max<std::uint64_t>(max_ny, r.end - r.start);
  if (max_nx * max_ny > kMaxFastBox) {
    scale_generic(source.data(), sw, cols, rows, out.pixels.data());
    return;
  }

  // Row pass: the covered source rows are summed per byte into `acc` (vectorisable);
  // column pass: each target pixel sums its column range of `acc`.
  const std::size_t row_bytes = static_cast<std::size_t>(sw) * 4;
  std::vector<std::uint32_t> acc(row_bytes);
  std::vector<ReciprocalRow> reciprocals;  // one per distinct row height, few in practice
  const std::uint8_t* src = source.data();

  for (std::size_t j = 0; j < th; ++j) {
    const std::uint32_t y0 = rows[j].start, y1 = rows[j].end;
    const std::uint32_t ny = y1 - y0;
    std::uint32_t* a = acc.data();
    {
      const std::uint8_t* r0 = src + y0 * row_bytes;
      if (ny >= 2) {
        const std::uint8_t* r1 = r0 + row_bytes;
        for (std::size_t k = 0; k < row_bytes; ++k) a[k] = static_cast<std::uint32_t>(r0[k]) + r1[k];
      } else {
        for (std::size_t k = 0; k < row_bytes; ++k) a[k] = r0[k];
      }
      for (std::uint32_t y = y0 + 2; y < y1; ++y) {
        const std::uint8_t* r = src + y * row_bytes;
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

    std::uint8_t* o = out.pixels.data() + j * static_cast<std::size_t>(tw) * 4;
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

BgraFrame scale_bgra(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                     std::uint32_t tw, std::uint32_t th) {
  BgraFrame out;
  scale_bgra_into(source, sw, sh, tw, th, out);
  return out;
}

}  // namespace hv::screen_capture
