// The host's picture path on a synthetic 1920 × 1080 desktop, measured against a bare
// TurboJPEG encode of the whole frame at quality 70 in the same run.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string>

#include "bench/fastest_run_reporter.hpp"
#include "screen_capture/adpcm.hpp"
#include "screen_capture/diff.hpp"
#include "screen_capture/scale.hpp"
#include "testing/synthetic_desktop.hpp"

namespace {

using namespace hv::screen_capture;

// Built on the first call and then shared by the benchmarks that use a 1920 × 1080 picture. They
// take their reference before the timed loop, so drawing the desktop is not measured.
const test_support::SyntheticDesktop& desktop() {
  static const test_support::SyntheticDesktop d(1920, 1080, 1);
  return d;
}

// Its time is the divisor of the ratios that main prints. The handle and the buffer sit in smart
// pointers with TurboJPEG's own release functions, so the early break on a failed encode frees
// them too.
void BM_ReferenceJpegQ70(benchmark::State& state) {
  const BgraFrame& f = desktop().frame();
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitCompress(), tjDestroy);
  // The worst-case size for 4:2:0 sampling. TJFLAG_NOREALLOC below depends on it, because the
  // library then has to fit the JPEG into this one buffer.
  unsigned long cap = tjBufSize(1920, 1080, TJSAMP_420);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> buf(tjAlloc(static_cast<int>(cap)),
                                                               tjFree);
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* out = buf.get();
    // The size goes in as the capacity and comes back as the JPEG's length, so it is set again
    // before every encode.
    size = cap;
    if (tjCompress2(h.get(), f.pixels.data(), 1920, 0, 1080, TJPF_BGRX, &out, &size, TJSAMP_420, 70,
                    TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["jpeg_kB"] = static_cast<double>(size) / 1000.0;
}
BENCHMARK(BM_ReferenceJpegQ70)->Unit(benchmark::kMillisecond);

void BM_DiffStill(benchmark::State& state) {
  TileDiffer differ;
  const BgraFrame& f = desktop().frame();
  // This untimed call gives the differ a picture to compare with; without it the first timed pass
  // would not be a still one.
  differ.diff_tiles(f, 70, false);
  for (auto _ : state) {
    auto r = differ.diff_tiles(f, 70, false);
    benchmark::DoNotOptimize(r.tiles.size());
  }
}
BENCHMARK(BM_DiffStill)->Unit(benchmark::kMillisecond);

// Alternates between the desktop and a copy with the given share of tiles changed, so
// every call sees the same tiles change.
void BM_DiffChanged(benchmark::State& state) {
  TileDiffer differ;
  const BgraFrame& a = desktop().frame();
  const BgraFrame b = test_support::desktop_with_changed_tiles(static_cast<int>(state.range(0)));
  differ.diff_tiles(a, 70, false);
  bool flip = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The untimed call showed a, so the first pass sends b, the second a again, and each pass
    // differs from the one before it.
    flip = !flip;
    auto r = differ.diff_tiles(flip ? b : a, 70, false);
    // A result can carry a JPEG of its own as well as one per tile, so both are added. The counter
    // after the loop shows the last pass alone, not a sum over passes.
    bytes = r.jpeg.size();
    for (const auto& t : r.tiles) bytes += t.jpeg.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["out_kB"] = static_cast<double>(bytes) / 1000.0;
}
BENCHMARK(BM_DiffChanged)->Arg(5)->Arg(30)->Arg(70)->Unit(benchmark::kMillisecond);

// Every tile changes: the whole picture at the reduced quality.
void BM_DiffFullyChanged(benchmark::State& state) {
  TileDiffer differ;
  const BgraFrame& a = desktop().frame();
  BgraFrame b = a;
  // Flips the lowest bit of the first byte of each four-byte pixel, so 200 becomes 201 and 201
  // becomes 200. No pixel stays equal, hence no tile does, whatever the tile size.
  for (std::size_t i = 0; i < b.pixels.size(); i += 4) b.pixels[i] ^= 1;
  differ.diff_tiles(a, 70, false);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto r = differ.diff_tiles(flip ? b : a, 70, false);
    benchmark::DoNotOptimize(r.jpeg.size());
  }
}
BENCHMARK(BM_DiffFullyChanged)->Unit(benchmark::kMillisecond);

// Both sides shrink to 0.7 of their length. The output frame is created inside the loop, so its
// creation counts towards the time.
void BM_Scale1080pTo1344x756(benchmark::State& state) {
  const BgraFrame& f = desktop().frame();
  for (auto _ : state) {
    BgraFrame out = scale_bgra(f.pixels, 1920, 1080, 1344, 756);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_Scale1080pTo1344x756)->Unit(benchmark::kMillisecond);

void BM_Scale2160pTo1080p(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the large picture is then drawn once.
  static const test_support::SyntheticDesktop big(3840, 2160, 2);
  for (auto _ : state) {
    BgraFrame out = scale_bgra(big.frame().pixels, 3840, 2160, 1920, 1080);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_Scale2160pTo1080p)->Unit(benchmark::kMillisecond);

void BM_TileHashFrame(benchmark::State& state) {
  const BgraFrame& f = desktop().frame();
  // Declared outside the loop so that passes hand in the same vector instead of a new one.
  std::vector<std::uint64_t> hashes;
  for (auto _ : state) {
    hash_tile_grid(f, hashes);
    benchmark::DoNotOptimize(hashes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.pixels.size()));
}
BENCHMARK(BM_TileHashFrame)->Unit(benchmark::kMillisecond);

void BM_MemcpyFrame(benchmark::State& state) {
  const BgraFrame& f = desktop().frame();
  // Filling the target writes to its memory before timing starts, so the first copy does not pay
  // for fresh pages.
  std::vector<std::uint8_t> dst(f.pixels.size(), 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), f.pixels.data(), f.pixels.size());
    // Makes the compiler assume that the copied bytes are read, which keeps it from dropping the
    // memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.pixels.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

void BM_Adpcm40msStereo(benchmark::State& state) {
  // 960 samples at 24000 Hz are 40 ms. The peaks of 9000 and 7000 stay well inside the 16-bit
  // range, so the casts cannot overflow.
  std::vector<std::int16_t> left(960), right(960);
  for (std::size_t i = 0; i < 960; ++i) {
    left[i] = static_cast<std::int16_t>(
        9000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 24000.0));
    right[i] = static_cast<std::int16_t>(
        7000 * std::sin(2 * std::numbers::pi * 1250 * static_cast<double>(i) / 24000.0));
  }
  std::span<const std::int16_t> ch[] = {left, right};
  AdpcmChannelState st[2];
  for (auto _ : state) {
    auto m = encode_sound_chunk(24000, ch, st);
    benchmark::DoNotOptimize(m.data());
  }
}
BENCHMARK(BM_Adpcm40msStereo)->Unit(benchmark::kMicrosecond);

}  // namespace

// The exit code is 1 only when the benchmark run itself reports failure; a missed target is
// printed and still ends with 0.
int main(int argc, char** argv) {
  hv::bench::FastestRunReporter reporter;
  if (!hv::bench::run_benchmarks(argc, argv, reporter)) return 1;

  auto find = [&](const std::string& prefix) { return reporter.find(prefix); };
  const double ref = find("BM_ReferenceJpegQ70");
  struct Row {
    const char* label;
    double value;
    const char* target;
    bool ok;
  };
  // Below 1 means faster than the reference: 3 ms against 6 ms gives 0.5.
  auto ratio = [&](const char* name) { return find(name) / ref; };
  // Time is divided the other way round here to compare speeds, which works because both
  // benchmarks go over the same number of bytes. A copy of 1 ms and a hash of 4 ms give 0.25.
  const double hash_vs_memcpy = find("BM_MemcpyFrame") / find("BM_TileHashFrame");
  // Rows with the target "-" are for information, so their verdict is fixed to true.
  const Row rows[] = {
      {"differ, fully changed / reference", ratio("BM_DiffFullyChanged"), "<= 1.15",
       ratio("BM_DiffFullyChanged") <= 1.15},
      {"differ, 70 % changed / reference", ratio("BM_DiffChanged/70"), "-", true},
      {"differ, 30 % changed / reference", ratio("BM_DiffChanged/30"), "<= 1.00",
       ratio("BM_DiffChanged/30") <= 1.0},
      {"differ, 5 % changed / reference", ratio("BM_DiffChanged/5"), "-", true},
      {"differ, still / reference", ratio("BM_DiffStill"), "<= 0.35",
       ratio("BM_DiffStill") <= 0.35},
      {"scale 1920x1080 -> 1344x756 / reference", ratio("BM_Scale1080pTo1344x756"), "<= 0.50",
       ratio("BM_Scale1080pTo1344x756") <= 0.5},
      {"scale 3840x2160 -> 1920x1080 / reference", ratio("BM_Scale2160pTo1080p"), "-", true},
      {"tile hash speed / memcpy speed", hash_vs_memcpy, ">= 0.25", hash_vs_memcpy >= 0.25},
      {"ADPCM 40 ms stereo / reference", ratio("BM_Adpcm40msStereo"), "-", true},
  };
  // NaN stands for a benchmark without a result. Without the reference no ratio has a meaning and
  // the table is left out; otherwise just the rows concerned are skipped.
  if (!std::isnan(ref)) {
    std::printf("\nreference: TurboJPEG 1920x1080 q70 = %.3f ms\n", ref / 1e6);
    for (const auto& r : rows) {
      if (std::isnan(r.value)) continue;
      std::printf("  %-44s %8.3f  target %-8s %s\n", r.label, r.value, r.target,
                  r.ok ? "ok" : "MISSED");
    }
  }
  return 0;
}
