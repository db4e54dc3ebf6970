// The host's capture path on its own Xvfb servers: the MIT-SHM grab of 1920 × 1080, and
// one whole stream round (grab, tile differ, JPEG, message, seal) for a still screen, one
// 64 × 64 change, 5 %, 30 % and 100 % of the tiles changed, and a full change of the
// "all" selector over two 1920 × 1080 monitors; each as a ratio to a bare TurboJPEG
// encode of the same picture in the same run. Then, outside Google Benchmark, what the
// stream costs over 10 s at 30 frames a second: the stream loop's thread plus the X
// server, on a still 1080p and a still 4K screen and with a 200 × 200 animation on 4K,
// beside what looking every 5 ms costs alone (a screen that announces nothing) and what
// the drawing costs the server.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include "authentication/channel_crypto.hpp"
#include "bench/fastest_run_reporter.hpp"
#include "desktop/media/message_queue.hpp"
#include "platform/linux/x11/x_screen.hpp"
#include "screen_capture/diff.hpp"
#include "screen_capture/grabber.hpp"
#include "screen_capture/stream_messages.hpp"
#include "screen_capture/stream_pacing.hpp"
#include "testing/synthetic_desktop.hpp"
#include "testing/x_desktop.hpp"

// Xlib's macros (Bool, None) clash with the headers above: it comes last.
#include <X11/Xutil.h>

namespace {

using namespace hv::screen_capture;
using namespace std::chrono_literals;
namespace platform = hv::platform;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// One Xvfb with a window over the whole screen, and a screen connection to it.
struct Desk {
  std::unique_ptr<hv::testing::XDesktop> desktop;
  std::unique_ptr<platform::Screen> screen;

  bool start(std::uint32_t width, std::uint32_t height,
             const std::vector<hv::testing::MonitorSpec>& monitors = {}) {
    desktop =
        hv::testing::XDesktop::start(static_cast<int>(width), static_cast<int>(height), monitors);
    if (!desktop) return false;
    auto s = platform::x11::open_x_screen(desktop->name());
    if (!s) return false;
    screen = std::move(*s);
    return true;
  }

  // Draws `f` at (x, y) of the window; waits until the server has done it.
  void paint(const BgraFrame& f, int x = 0, int y = 0) {
    Display* d = desktop->display();
    XImage* image =
        XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(const_cast<std::uint8_t*>(f.pixels.data())), f.width,
                     f.height, 32, 0);
    XPutImage(d, desktop->window(), desktop->gc(), image, 0, 0, x, y, f.width, f.height);
    image->data = nullptr;  // the frame's own buffer
    XDestroyImage(image);
    desktop->sync();
  }
};

BgraFrame inverted(BgraFrame f) {
  for (auto& b : f.pixels) b = static_cast<std::uint8_t>(255 - b);
  return f;
}

// The single 1080p screen and the pictures painted into it, and the two-monitor one.
struct Bench {
  Desk single;
  Desk two;  // 3840 × 1080: two monitors of 1920 × 1080
  BgraFrame base;
  std::map<int, BgraFrame> changed;  // by percent of tiles; 100: every pixel
  BgraFrame wide_base, wide_inverted;

  bool start() {
    if (!single.start(kWidth, kHeight)) return false;
    base = test_support::SyntheticDesktop(kWidth, kHeight, 1).frame();
    for (int p : {5, 30}) changed[p] = test_support::desktop_with_changed_tiles(p);
    changed[100] = inverted(base);
    single.paint(base);
    if (!two.start(2 * kWidth, kHeight,
                   {{"left", 0, 0, static_cast<int>(kWidth), static_cast<int>(kHeight), true},
                    {"right", static_cast<int>(kWidth), 0, static_cast<int>(kWidth),
                     static_cast<int>(kHeight), false}})) {
      return false;
    }
    wide_base = test_support::SyntheticDesktop(2 * kWidth, kHeight, 2).frame();
    wide_inverted = inverted(wide_base);
    two.paint(wide_base);
    return true;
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

// A whole-screen read: the screen is painted anew between reads (not timed), so that
// every acquisition reads all of it.
void BM_XShmGrab(benchmark::State& state) {
  Bench& b = bench();
  auto fast = b.single.screen->open_fast_capture({0, 0, kWidth, kHeight});
  if (!fast) {
    state.SkipWithError(fast.error().c_str());
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    b.single.paint(flip ? b.changed[100] : b.base);
    state.ResumeTiming();
    auto r = (*fast)->acquire(std::chrono::milliseconds(0));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
  b.single.paint(b.base);
}
BENCHMARK(BM_XShmGrab)->Unit(benchmark::kMillisecond)->Repetitions(3);

// The stream's work for one picture: diff, message, seal. False when nothing is sent.
struct RoundWork {
  TileDiffer differ;
  decltype(hv::authentication::generate_ephemeral_keypair().secret) key =
      hv::authentication::generate_ephemeral_keypair().secret;
  std::uint64_t seq = 2;

  bool run(const Grab& grabbed) {
    if (grabbed.kind == Grab::Kind::Unchanged && !differ.has_reduced_tiles()) return false;
    const BgraFrame& f = *grabbed.frame;
    auto diff = differ.diff_tiles(f, 70, false,
                                  grabbed.kind == Grab::Kind::Unchanged
                                      ? std::span<const platform::PixelRect>()
                                      : grabbed.changed);
    Bytes message;
    if (diff.kind == TileDiffResult::Kind::FullFrame) {
      message = encode_full_frame(f.width, f.height, diff.jpeg, 70, 1);
    } else if (diff.kind == TileDiffResult::Kind::Tiles && !diff.tiles.empty()) {
      message = encode_tile_frame(f.width, f.height, kTileSize, diff.tiles, 1);
    }
    if (message.empty()) return false;
    auto sealed = hv::authentication::seal_message(key.bytes(), "bench", "client", seq++, message);
    benchmark::DoNotOptimize(sealed);
    return true;
  }
};

// One stream round on `desk`, whose screen `change` alters between rounds (not timed);
// without `change` the screen stays still.
void stream_rounds(benchmark::State& state, Desk& desk, const std::string& monitor,
                   const std::function<void(bool)>& change) {
  ScreenGrabber grabber(*desk.screen);
  RoundWork work;
  CaptureSettings request = default_capture_settings();
  request.monitor = monitor;
  if (auto g = grabber.grab_frame(request); g) work.run(*g);
  // Let refinements of the first picture settle, so that a still round is a still round.
  for (int i = 0; i < 40; ++i) {
    if (auto g = grabber.grab_frame(request); g) work.run(*g);
  }
  bool flip = false;
  for (auto _ : state) {
    if (change) {
      state.PauseTiming();
      flip = !flip;
      change(flip);
      state.ResumeTiming();
    }
    auto grabbed = grabber.grab_frame(request);
    if (!grabbed) {
      state.SkipWithError(std::string(grabbed.error().text()).c_str());
      break;
    }
    work.run(*grabbed);
  }
}

// Range 0: the still screen; 1: one 64 × 64 block; else the percent of tiles changed.
void BM_StreamRound(benchmark::State& state) {
  const int what = static_cast<int>(state.range(0));
  Bench& b = bench();
  b.single.paint(b.base);
  std::function<void(bool)> change;
  if (what == 1) {
    change = [&b](bool flip) {
      b.single.desktop->fill(640, 320, 64, 64, flip ? 0x3080c0 : 0xc08030);
      b.single.desktop->sync();
    };
  } else if (what != 0) {
    change = [&b, what](bool flip) { b.single.paint(flip ? b.changed[what] : b.base); };
  }
  stream_rounds(state, b.single, "primary", change);
  b.single.paint(b.base);
}
BENCHMARK(BM_StreamRound)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->Arg(30)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);

// The "all" selector over two 1920 × 1080 monitors, every pixel changed each round.
void BM_StreamRoundAllMonitors(benchmark::State& state) {
  Bench& b = bench();
  stream_rounds(state, b.two, "all",
                [&b](bool flip) { b.two.paint(flip ? b.wide_inverted : b.wide_base); });
  b.two.paint(b.wide_base);
}
BENCHMARK(BM_StreamRoundAllMonitors)->Unit(benchmark::kMillisecond)->Repetitions(3);

// ---- CPU over 10 s of streaming at 30 frames a second

double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct CpuFigure {
  double stream_pct = NAN;
  double server_pct = NAN;
  int messages = 0;
  int rounds = 0;
  double total() const { return stream_pct + server_pct; }
};

// The stream loop as the stream thread paces it at 30 frames a second: a frame round each
// interval while pictures flow; while still, a round shortly after the screen announces
// a change, waiting for that on the display's descriptor (and a round every 3 s, when
// the stream thread lists the monitors); a frame round grabs, diffs, encodes and seals.
// With `animate`, another connection draws a 200 × 200 picture 30 times a second. The
// loop may also only look every 5 ms, as for a screen that announces nothing, capturing
// nothing (what the waking up alone costs), or not run at all (what the drawing alone
// costs the X server).
enum class Loop : std::uint8_t { Stream, WaitsOnly, Off };
CpuFigure stream_cpu(Desk& desk, std::chrono::seconds duration, bool animate, Loop loop) {
  const auto interval = std::chrono::milliseconds(1000 / 30);
  std::atomic<bool> done{false};
  std::jthread animator;
  if (animate) {
    animator = std::jthread([&] {
      const BgraFrame a = test_support::SyntheticDesktop(200, 200, 3).frame();
      const BgraFrame b = inverted(a);
      bool flip = false;
      auto next = std::chrono::steady_clock::now();
      while (!done.load()) {
        flip = !flip;
        desk.paint(flip ? a : b, 1000, 600);
        next += interval;
        std::this_thread::sleep_until(next);
      }
    });
  }
  CpuFigure figure;
  std::jthread stream([&] {
    ScreenGrabber grabber(*desk.screen);
    RoundWork work;
    const CaptureSettings request = default_capture_settings();
    using Clock = std::chrono::steady_clock;
    // Settle: the first picture and its refinements are not what is measured.
    for (int i = 0; i < 40; ++i) {
      if (auto g = grabber.grab_frame(request); g) work.run(*g);
    }
    const double server_start = process_cpu_seconds(desk.desktop->server_pid());
    const double own_start = thread_cpu_seconds();
    const auto start = Clock::now(), end = start + duration;
    RoundClock rounds(start);
    // Stands for the operator's messages, of which none comes.
    hv::desktop::MessageQueue operator_messages;
    if (loop == Loop::Off) std::this_thread::sleep_until(end);
    for (auto now = Clock::now(); now < end && loop != Loop::Off; now = Clock::now()) {
      const int screen = loop == Loop::Stream ? grabber.change_descriptor() : -1;
      std::optional<Clock::duration> rest;
      if (screen >= 0) rest = work.differ.has_reduced_tiles() ? Clock::duration::zero() : 3s;
      const auto pause = rounds.next_round(
          now, interval, [&] { return loop == Loop::Stream && grabber.change_pending(); }, rest);
      if (pause > Clock::duration::zero()) {
        operator_messages.wait(pause, rounds.still() ? screen : -1);
        continue;
      }
      if (loop != Loop::Stream) continue;
      ++figure.rounds;
      if (auto g = grabber.grab_frame(request); g && work.run(*g)) {
        rounds.message_made();
        ++figure.messages;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.stream_pct = (thread_cpu_seconds() - own_start) / seconds * 100;
    figure.server_pct =
        (process_cpu_seconds(desk.desktop->server_pid()) - server_start) / seconds * 100;
  });
  stream.join();
  done = true;
  return figure;
}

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
  struct Row {
    const char* label;
    const char* name;
    double target;        // NAN: no target
    const char* against;  // the row it is a ratio to; null: the reference
  };
  const Row rows[] = {
      {"XShm grab", "BM_XShmGrab", 0.3, nullptr},
      {"round, still screen", "BM_StreamRound/0/", 0.02, nullptr},
      {"round, one 64x64 change", "BM_StreamRound/1/", 0.05, nullptr},
      {"round, 5 % changed", "BM_StreamRound/5/", NAN, nullptr},
      {"round, 30 % changed", "BM_StreamRound/30/", NAN, nullptr},
      {"round, full change", "BM_StreamRound/100/", 1.3, nullptr},
      {"all, 2 x 1080p, full", "BM_StreamRoundAllMonitors", 2.2, "BM_StreamRound/100/"},
  };
  if (!std::isnan(ref)) std::printf("\nreference: TurboJPEG 1920x1080 q70 = %.3f ms\n", ref / 1e6);
  std::printf("  %-24s %8s %10s %10s  %s\n", "", "ratio", "ms", "frames/s", "target");
  for (const auto& r : rows) {
    const double t = find(r.name);
    const double base = r.against ? find(r.against) : ref;
    if (std::isnan(ref)) break;
    if (std::isnan(t) || std::isnan(base)) continue;
    const double ratio = t / base;
    char target[64] = "-";
    if (!std::isnan(r.target)) {
      std::snprintf(target, sizeof target, "<= %.2f %s%s", r.target,
                    ratio <= r.target ? "ok" : "MISSED", r.against ? " (of the full change)" : "");
    }
    std::printf("  %-24s %8.3f %10.3f %10.1f  %s\n", r.label, ratio, t / 1e6, 1e9 / t, target);
  }

  // CPU figures, unless the command line picked benchmarks other than "Cpu" (which names
  // only these).
  const std::string filter = benchmark::GetBenchmarkFilter();
  if (!filter.empty() && filter != "." && filter != "all" && filter != "Cpu") return 0;
  Desk uhd;
  if (!uhd.start(3840, 2160)) return 0;
  uhd.paint(test_support::SyntheticDesktop(3840, 2160, 4).frame());
  struct CpuRow {
    const char* label;
    Desk* desk;
    bool animate;
    Loop loop;
    double target;  // NAN: no target
  } cpu_rows[] = {{"still 1080p", &bench().single, false, Loop::Stream, 0.5},
                  {"  5 ms looks alone", &bench().single, false, Loop::WaitsOnly, NAN},
                  {"still 4K", &uhd, false, Loop::Stream, 0.5},
                  {"200x200 animation on 4K", &uhd, true, Loop::Stream, 5.0},
                  {"  the drawing alone", &uhd, true, Loop::Off, NAN}};
  std::printf("\nCPU over 10 s streaming at 30 fps (stream loop + X server, %% of a core)\n");
  for (const auto& r : cpu_rows) {
    const CpuFigure f = stream_cpu(*r.desk, 10s, r.animate, r.loop);
    char target[32] = "-";
    if (!std::isnan(r.target)) {
      std::snprintf(target, sizeof target, "<= %.1f %s", r.target,
                    f.total() <= r.target ? "ok" : "MISSED");
    }
    std::printf("  %-24s %6.2f %% (stream %.2f, X server %.2f, %d rounds, %d messages)  %s\n",
                r.label, f.total(), f.stream_pct, f.server_pct, f.rounds, f.messages, target);
  }
  return 0;
}
