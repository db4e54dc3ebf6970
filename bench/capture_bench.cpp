// The host's capture path on its own Xvfb at 1920 × 1080: the MIT-SHM grab, and one
// whole stream round (grab, tile differ, JPEG, message, seal) for a still screen and for
// 5 %, 30 % and 100 % of the tiles changed, each as a ratio to a bare TurboJPEG encode of
// the same picture in the same run.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "authentication/channel_crypto.hpp"
#include "bench/fastest_run_reporter.hpp"
#include "platform/linux/x11/x_screen.hpp"
#include "screen_capture/diff.hpp"
#include "screen_capture/grabber.hpp"
#include "screen_capture/stream_messages.hpp"
#include "testing/synthetic_desktop.hpp"
#include "testing/x_desktop.hpp"

// Xlib's macros (Bool, None) clash with the headers above: it comes last.
#include <X11/Xutil.h>

namespace {

using namespace hv::screen_capture;
namespace platform = hv::platform;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// The display, a window over the whole screen, and the pictures painted into it.
struct Bench {
  std::unique_ptr<hv::testing::XDesktop> desktop;
  std::unique_ptr<platform::Screen> screen;
  BgraFrame base;
  std::map<int, BgraFrame> changed;  // by percent of tiles; 100: every pixel

  bool start() {
    desktop = hv::testing::XDesktop::start(kWidth, kHeight);
    if (!desktop) return false;
    auto s = platform::x11::open_x_screen(desktop->name());
    if (!s) return false;
    screen = std::move(*s);
    base = test_support::SyntheticDesktop(kWidth, kHeight, 1).frame();
    for (int p : {5, 30}) changed[p] = test_support::desktop_with_changed_tiles(p);
    BgraFrame inverted = base;
    for (auto& b : inverted.pixels) b = static_cast<std::uint8_t>(255 - b);
    changed[100] = std::move(inverted);
    paint(base);
    return true;
  }

  void paint(const BgraFrame& f) {
    Display* x = desktop->display();
    XImage* image =
        XCreateImage(x, DefaultVisual(x, DefaultScreen(x)), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(const_cast<std::uint8_t*>(f.pixels.data())), f.width,
                     f.height, 32, 0);
    XPutImage(x, desktop->window(), desktop->gc(), image, 0, 0, 0, 0, f.width, f.height);
    image->data = nullptr;  // the frame's own buffer
    XDestroyImage(image);
    desktop->sync();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_ReferenceJpegQ70(benchmark::State& state) {
  const BgraFrame& f = bench().base;
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitCompress(), tjDestroy);
  unsigned long cap = tjBufSize(kWidth, kHeight, TJSAMP_420);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> buf(tjAlloc(static_cast<int>(cap)),
                                                               tjFree);
  for (auto _ : state) {
    unsigned char* out = buf.get();
    unsigned long size = cap;
    if (tjCompress2(h.get(), f.pixels.data(), kWidth, 0, kHeight, TJPF_BGRX, &out, &size,
                    TJSAMP_420, 70, TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReferenceJpegQ70)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_XShmGrab(benchmark::State& state) {
  auto fast = bench().screen->open_fast_capture({0, 0, kWidth, kHeight});
  if (!fast) {
    state.SkipWithError(fast.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*fast)->acquire(std::chrono::milliseconds(0));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
}
BENCHMARK(BM_XShmGrab)->Unit(benchmark::kMillisecond)->Repetitions(3);

// One stream round: the screen alternates between the base picture and the changed one
// (painting is not timed); range 0 is the still screen.
void BM_StreamRound(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  Bench& b = bench();
  ScreenGrabber grabber(*b.screen);
  TileDiffer differ;
  const auto key = hv::authentication::generate_ephemeral_keypair().secret;
  CaptureSettings request = default_capture_settings();
  b.paint(b.base);
  if (auto g = grabber.grab_frame(request); g) differ.diff_tiles(*g->frame, 70, false);
  std::uint64_t seq = 2;
  bool flip = false;
  for (auto _ : state) {
    if (percent != 0) {
      state.PauseTiming();
      flip = !flip;
      b.paint(flip ? b.changed[percent] : b.base);
      state.ResumeTiming();
    }
    auto grabbed = grabber.grab_frame(request);
    if (!grabbed) {
      state.SkipWithError(std::string(grabbed.error().text()).c_str());
      break;
    }
    if (grabbed->kind == Grab::Kind::Unchanged && !differ.has_reduced_tiles()) continue;
    const BgraFrame& f = *grabbed->frame;
    auto diff = differ.diff_tiles(f, 70, false);
    Bytes message;
    if (diff.kind == TileDiffResult::Kind::FullFrame) {
      message = encode_full_frame(f.width, f.height, diff.jpeg, 70, 1);
    } else if (diff.kind == TileDiffResult::Kind::Tiles && !diff.tiles.empty()) {
      message = encode_tile_frame(f.width, f.height, kTileSize, diff.tiles, 1);
    }
    if (message.empty()) continue;
    auto sealed = hv::authentication::seal_message(key.bytes(), "bench", "client", seq++, message);
    benchmark::DoNotOptimize(sealed);
  }
  if (percent != 0) b.paint(b.base);
}
BENCHMARK(BM_StreamRound)
    ->Arg(0)
    ->Arg(5)
    ->Arg(30)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench().start()) {
    std::fprintf(stderr, "capture_bench: Xvfb could not be started\n");
    return 1;
  }
  hv::bench::FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Run names carry their repetitions ("BM_StreamRound/5/repeats:3").
  auto find = [&](const std::string& prefix) { return reporter.find(prefix); };
  const double ref = find("BM_ReferenceJpegQ70");
  if (std::isnan(ref)) return 0;
  struct Row {
    const char* label;
    const char* name;
    double target;  // NAN: no target
  };
  const Row rows[] = {
      {"XShm grab", "BM_XShmGrab", 0.3},
      {"round, still screen", "BM_StreamRound/0/", 0.4},
      {"round, 5 % changed", "BM_StreamRound/5/", NAN},
      {"round, 30 % changed", "BM_StreamRound/30/", NAN},
      {"round, full change", "BM_StreamRound/100/", 1.3},
  };
  std::printf("\nreference: TurboJPEG 1920x1080 q70 = %.3f ms\n", ref / 1e6);
  std::printf("  %-24s %8s %10s %10s  %s\n", "", "ratio", "ms", "frames/s", "target");
  for (const auto& r : rows) {
    const double t = find(r.name);
    if (std::isnan(t)) continue;
    const double ratio = t / ref;
    char target[32] = "-";
    if (!std::isnan(r.target)) {
      std::snprintf(target, sizeof target, "<= %.1f %s", r.target,
                    ratio <= r.target ? "ok" : "MISSED");
    }
    std::printf("  %-24s %8.3f %10.3f %10.1f  %s\n", r.label, ratio, t / 1e6, 1e9 / t, target);
  }
  return 0;
}
