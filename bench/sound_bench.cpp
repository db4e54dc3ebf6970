// The host's sound path as CPU time per second of stereo sound, a ratio to real time
// (the counter x_realtime; target at most 0.01): conversion, averaging, cutting and
// encoding of one second of loopback frames in the mix formats a sound server delivers,
// and the whole capture thread on a private PulseAudio server while a tone plays and while
// nothing does (the server's own work is not counted), beside the machine's floor for a
// thread that only wakes as often as the capture passes do.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "desktop/media/sound_share.hpp"
#include "screen_capture/sound_chunk_channel.hpp"
#include "screen_capture/sound_loopback.hpp"
#include "testing/private_pulse.hpp"
#include "testing/sound_signal.hpp"

namespace {

using namespace hv;
using platform::SoundMixFormat;
using platform::SoundSampleKind;

double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// One second of a two-tone stereo signal in `format`, interleaved.
std::vector<std::byte> one_second(const SoundMixFormat& format) {
  const std::size_t size = format.bits_per_sample / 8;
  std::vector<std::byte> out(std::size_t{format.rate} * format.channels * size);
  for (std::uint32_t i = 0; i < format.rate; ++i) {
    for (std::uint32_t c = 0; c < format.channels; ++c) {
      const double v = 0.4 * std::sin(2 * std::numbers::pi * (440.0 + 810.0 * c) * i / format.rate);
      std::byte* at = out.data() + (std::size_t{i} * format.channels + c) * size;
      if (format.kind == SoundSampleKind::Float) {
        const auto f = static_cast<float>(v);
        std::memcpy(at, &f, 4);
      } else {
        const auto n = static_cast<std::int32_t>(v * 2147483647.0);
        // The top `size` bytes of the 32-bit value, little-endian.
        for (std::size_t b = 0; b < size; ++b) {
          at[b] = static_cast<std::byte>((static_cast<std::uint32_t>(n) >> (8 * (4 - size + b))) &
                                         0xFF);
        }
      }
    }
  }
  return out;
}

// Convert, average, cut, encode and queue one second, in packets of 10 ms.
void BM_ConvertEncodeOneSecond(benchmark::State& state, SoundMixFormat format) {
  const auto plan = screen_capture::plan_loopback(format);
  if (!plan) {
    state.SkipWithError("unsupported format");
    return;
  }
  const auto data = one_second(format);
  const std::uint32_t packet_frames = format.rate / 100;
  const std::size_t packet_bytes = std::size_t{packet_frames} * format.block_align;
  screen_capture::LoopbackState loopback(*plan);
  auto chunks = std::make_shared<screen_capture::SoundChunkChannel>();
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    for (std::size_t at = 0; at + packet_bytes <= data.size(); at += packet_bytes) {
      loopback.add_packet(
          {.data = std::span(data).subspan(at, packet_bytes), .frames = packet_frames});
      loopback.cut_chunks([&](std::vector<std::uint8_t> m) {
        chunks->offer(std::move(m));
        chunks->receive(std::chrono::milliseconds(0));
      });
    }
  }
  // CPU seconds per iteration, which is one second of sound.
  state.counters["x_realtime"] =
      (thread_cpu_seconds() - cpu_start) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_ConvertEncodeOneSecond, float32_48k,
                  SoundMixFormat{SoundSampleKind::Float, 32, 2, 48000, 8})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertEncodeOneSecond, s16_44k1,
                  SoundMixFormat{SoundSampleKind::SignedInteger, 16, 2, 44100, 4})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertEncodeOneSecond, s24_96k,
                  SoundMixFormat{SoundSampleKind::SignedInteger, 24, 2, 96000, 6})
    ->Unit(benchmark::kMillisecond);

// The capture thread (PulseAudio client, conversion, averaging, encoding) for five
// seconds of a played tone once sound flows (range(0) 1), or for five seconds while
// nothing plays once it records from the sink (range(0) 0). The counter is the CPU time
// per second of every thread of this process but the one that takes the messages off the
// channel: the capture thread and whatever the sound library might run for it. The
// server and the player are other processes and are not counted.
void BM_PulseCaptureThread(benchmark::State& state) {
  const bool playing = state.range(0) != 0;
  testing_support::PrivatePulse pulse({{"speakers", "float32le", 48000, 2}});
  if (!pulse.ok()) {
    state.SkipWithError(("no private PulseAudio: " + pulse.error()).c_str());
    return;
  }
  {
    const auto tone = testing_support::tone_s16le(1000, 0.5, 48000, 2, 20);
    std::ofstream out(pulse.folder() / "tone.raw", std::ios::binary);
    out.write(reinterpret_cast<const char*>(tone.data()),
              static_cast<std::streamsize>(tone.size()));
  }
  testing_support::ChildProcess player;
  if (playing) {
    player = pulse.play(pulse.folder() / "tone.raw", {"", "s16le", 48000, 2}, "speakers");
  }
  constexpr auto kStretch = std::chrono::seconds(5);
  double cpu = 0, seconds = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false}, on{true};
    auto chunks = std::make_shared<screen_capture::SoundChunkChannel>();
    auto source = platform::make_pulse_loopback_source(pulse.server());
    std::thread capture([&] {
      desktop::run_audio_loopback({.source = *source,
                                   .stop = stop,
                                   .sharing = on,
                                   .verified = on,
                                   .sender = screen_capture::SoundChunkSender(chunks)});
    });
    // Measured from the first message on (or, while nothing plays, from when the capture
    // records from the sink): set-up and the server's start are not counted.
    const auto first_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (playing ? !chunks->receive(std::chrono::milliseconds(20))
                   : !pulse.recording_from("speakers")) {
      if (std::chrono::steady_clock::now() >= first_end) break;
    }
    const double others_start = process_cpu_seconds() - thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kStretch) {
      if (chunks->receive(std::chrono::milliseconds(100))) ++messages;
    }
    cpu += process_cpu_seconds() - thread_cpu_seconds() - others_start;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    capture.join();
  }
  state.counters["x_realtime"] = cpu / seconds;
  state.counters["messages"] = double(messages);
}
BENCHMARK(BM_PulseCaptureThread)
    ->ArgName("playing")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The floor under any capture thread on this machine: the CPU time per second of a
// thread that only wakes every `range(0)` ms (40: the capture passes; 10: a pass per
// 10 ms, for comparison).
void BM_WakeupFloor(benchmark::State& state) {
  const auto period = std::chrono::milliseconds(state.range(0));
  const auto wakeups = std::chrono::seconds(1) / period;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = thread_cpu_seconds();
    for (auto i = 0; i < wakeups; ++i) std::this_thread::sleep_for(period);
    cpu += thread_cpu_seconds() - cpu_start;
  }
  state.counters["x_realtime"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WakeupFloor)->Arg(40)->Arg(10)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
