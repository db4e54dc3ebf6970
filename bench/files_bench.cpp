// A 256 MiB file uploaded from the operator into a host folder over a direct loopback
// link (frames, window, acknowledgements, digest, temporary file and rename), measured
// in the same run against a plain `cp` of the file and against the sealed channel
// carrying the same bytes as bare 200,000-byte messages. Each side runs its session
// passes on its own thread. A summary with the ratios is printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/fastest_run_reporter.hpp"
#include "desktop/exchange/tests/file_peers.hpp"

namespace {

using namespace hv;
using namespace hv::desktop;
namespace dt = hv::desktop::testing;
using namespace std::chrono_literals;

constexpr std::size_t kFileSize = std::size_t{256} << 20;

struct Files {
  Files() {
    core::test_support::write_file(dir / "source.bin", dt::random_bytes(kFileSize, 5));
    std::filesystem::create_directories(dir / "inbox");
  }
  core::test_support::TempDir dir;
};

Files& files() {
  static Files f;
  return f;
}

void BM_PlainCopy(benchmark::State& state) {
  const auto source = files().dir / "source.bin";
  const auto target = files().dir / "copy.bin";
  const std::string command = "cp '" + source.string() + "' '" + target.string() + "'";
  for (auto _ : state) {
    std::filesystem::remove(target);
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  std::filesystem::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The same bytes as bare messages of the chunk size, opened and counted on the host.
void BM_SealedChannel(benchmark::State& state) {
  dt::FilePeers p;
  const core::Bytes message(kChunkHeaderSize + kMaxChunkPayload, 0x5a);
  const std::size_t count = kFileSize / kMaxChunkPayload + 1;
  for (auto _ : state) {
    std::atomic<std::size_t> received{0};
    std::jthread receiver([&] {
      std::uint64_t highest = p.host.highest;
      while (received.load() < count) {
        highest = channel_receive_each(*p.host.handle, *p.host.app.s().signaling, Role::Viewer,
                                       highest, 2ms, [&](std::uint64_t, auto) { ++received; });
      }
      p.host.highest = highest;
    });
    for (std::size_t i = 0; i < count; ++i) {
      // The transfer's window: no more than eight messages ahead of the receiver.
      while (i - received.load() >= 8) std::this_thread::yield();
      p.viewer.send(message);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_FileTransfer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(files().dir / "inbox" / "source.bin");
    dt::FilePeers p;
    const std::string id = new_transfer_id();
    auto record = p.viewer.with_manager([&](TransferManager& m) {
      return prepare_outgoing_file(m, id, (files().dir / "source.bin").string(), false);
    });
    state.ResumeTiming();
    p.viewer.send(*offer_frame(id, record->name, record->size, (files().dir / "inbox").string()));
    std::atomic<bool> done{false};
    std::jthread host([&] {
      while (!done.load()) p.host.pass(1ms);
    });
    auto sending = [&] {
      return p.viewer.with_manager([](TransferManager& m) { return !m.outgoing.empty(); });
    };
    auto receiving = [&] {
      return p.host.with_manager([](TransferManager& m) { return !m.incoming.empty(); });
    };
    while (sending()) p.viewer.pass(1ms);
    while (receiving()) std::this_thread::sleep_for(1ms);
    done.store(true);
    host.join();
    if (p.host.last_status(id) != "completed") state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_PlainCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealedChannel)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileTransfer)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  hv::bench::FastestRunReporter reporter;
  if (!hv::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const double transfer = reporter.find("BM_FileTransfer");
  const double vs_cp = reporter.find("BM_PlainCopy") / transfer;
  const double vs_channel = reporter.find("BM_SealedChannel") / transfer;
  std::printf("\nfile transfer speed / cp speed:              %.2f (target >= 0.3) %s\n", vs_cp,
              vs_cp >= 0.3 ? "ok" : "BELOW");
  std::printf("file transfer speed / sealed channel speed:  %.2f (target >= 0.6) %s\n", vs_channel,
              vs_channel >= 0.6 ? "ok" : "BELOW");
  return 0;
}
