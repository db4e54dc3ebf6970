// A 256 MiB file uploaded from the operator into a host folder over a direct loopback
// link (frames, window, acknowledgements, digest, temporary file and rename), measured
// in the same run against a plain `cp` of the file and against the sealed channel
// carrying the same bytes as bare 200,000-byte messages. Each side runs its session
// passes on its own thread. Then the cost of the account's record of layouts to the host:
// a 1 GiB file and 2,000 files of 4 KiB each way, with the host's private folders made as
// the program makes them from a record of 64 layouts (each with its folders and two profiles
// as scripts/run.sh makes them, whose settings file is a link to the layout's) and from an
// empty one, in time and in the host thread's CPU; the host's own logs folder and settings
// file are links. Then the cost of one look at the private folders
// by itself: with a folder made and removed in the system's temporary folder before each look
// (64 layouts and one whose folders were removed, against an empty record), and with the list
// made again before each (a folder made and removed in the host's data folder); and the check
// of one peer's path against those folders. A summary with the ratios is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/fastest_run_reporter.hpp"
#include "desktop/exchange/safe_files.hpp"
#include "desktop/exchange/tests/file_peers.hpp"
#include "platform/program_folders.hpp"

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

// The host's account: its private folders as platform::ProgramFolders makes them, from a
// record of `layouts` other layouts and the host's own, which its start records.
struct HostAccount {
  // With `removed`, one more layout is recorded whose whole folder in the system's temporary
  // folder is then removed, as a boot's clean-up leaves a copy that ran there; the record
  // keeps 64 layouts at most, so that the oldest of the others goes.
  explicit HostAccount(int layouts, bool removed = false) {
    namespace fs = std::filesystem;
    for (int i = 0; i < layouts; ++i) {
      const fs::path home = dir / "homes" / std::to_string(i);
      const fs::path data = home / ".local" / "share" / "halvernis" / "Velmarot" / "data";
      core::test_support::write_file(data / "device-identity.json", "secret");
      fs::create_directories(data / "logs");
      const fs::path settings = home / ".config" / "halvernis" / "Velmarot" / "config" / "app.toml";
      core::test_support::write_file(settings, "");
      // As `run.sh --profile NAME` leaves a profile without a settings file of its own.
      for (const char* profile : {"first", "second"}) {
        const fs::path base = home / ".local" / "state" / "velmarot-profiles" / profile;
        const fs::path config = base / "config" / "halvernis" / "Velmarot" / "config";
        fs::create_directories(base / "data");
        fs::create_directories(base / "runtime");
        fs::create_directories(config);
        fs::create_symlink(settings, config / "app.toml");
      }
      (void)platform::record_layout(
          record, {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", (home / "run").string()}},
          [](const platform::Layout&) { return true; }, 10s);
    }
    // Recorded last: the record keeps the newest 64.
    if (removed) {
      const core::test_support::TempDir gone;
      fs::create_directories(gone / "home" / ".local" / "share" / "halvernis");
      fs::create_directories(gone / "home" / ".local" / "state" / "velmarot-profiles" / "p");
      (void)platform::record_layout(
          record, {{"HOME", (gone / "home").string()}},
          [](const platform::Layout&) { return true; }, 10s);
    }
    // The host's own folders as a user may keep them: the logs on another disk and the
    // settings file among the dotfiles, each through a link looked up at each request.
    const fs::path host_home = dir / "host-home";
    const fs::path host_data = host_home / ".local" / "share" / "halvernis" / "Velmarot" / "data";
    const fs::path host_config = host_home / ".config" / "halvernis" / "Velmarot" / "config";
    fs::create_directories(host_data);
    fs::create_directories(dir / "disk" / "logs");
    fs::create_directory_symlink(dir / "disk" / "logs", host_data / "logs");
    core::test_support::write_file(dir / "dotfiles" / "app.toml", "");
    fs::create_directories(host_config);
    fs::create_symlink(dir / "dotfiles" / "app.toml", host_config / "app.toml");
    // Recorded by its own start, last: with 64 others, the record keeps 63 of them.
    (void)platform::record_layout(
        record, {{"HOME", host_home.string()}}, [](const platform::Layout&) { return true; }, 10s);
    folders = std::make_shared<platform::ProgramFolders>(
        platform::environment_of({{"HOME", (dir / "host-home").string()}}),
        platform::AccountFolders{.homes = {dir / "host-home"},
                                 .runtime_dir = dir / "run",
                                 .layout_records = {{record, dir.path(), false}}});
    source = private_folders_from([f = folders] { return f->now(); });
    // Made once before the measured runs, as at a host's first request.
    (void)source();
  }
  core::test_support::TempDir dir;
  std::filesystem::path record = dir / "record";
  std::shared_ptr<platform::ProgramFolders> folders;
  // As the program has it: one for the life of the host.
  ProgramFolderSource source;
};

// The host thread's least CPU per iteration of each BM_HostFolders case, by
// "layouts/way/files".
std::map<std::string, double>& host_cpu_ms() {
  static std::map<std::string, double> cpu;
  return cpu;
}

double thread_cpu_ms(pthread_t thread) {
  clockid_t clock{};
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Arguments: recorded layouts (0 or 64), the way (0: host to operator, a pull; 1: operator
// to host, an upload into a host folder) and the files (0: one of 1 GiB; 1: 2,000 of 4 KiB).
void BM_HostFolders(benchmark::State& state) {
  namespace fs = std::filesystem;
  const HostAccount account(static_cast<int>(state.range(0)));
  const bool to_host = state.range(1) == 1;
  const bool small = state.range(2) == 1;
  const std::size_t count = small ? 2000 : 1;
  const std::size_t size = small ? 4096 : std::size_t{1} << 30;
  double host_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dt::FilePeers p({}, account.source);
    const fs::path from = p.root / "from";
    const fs::path into = p.root / "into";
    fs::create_directories(into);
    std::vector<fs::path> sources;
    for (std::size_t i = 0; i < count; ++i) {
      sources.push_back(from / ("f" + std::to_string(i) + ".bin"));
      core::test_support::write_file(sources.back(), small ? dt::random_bytes(size, i) : "");
      // One large file, sparse: it is read from the page cache, the same for each record.
      if (!small) fs::resize_file(sources.back(), size);
    }
    state.ResumeTiming();
    std::atomic<bool> done{false};
    std::atomic<double> cpu{0};
    std::jthread host([&] {
      const double before = thread_cpu_ms(pthread_self());
      while (!done.load()) p.host.pass(1ms);
      cpu.store(thread_cpu_ms(pthread_self()) - before);
    });
    // As many at once as a host takes (kMaxIncomingTransfers), the next one as one ends.
    const auto in_flight = [](TransferManager& m) {
      return m.outgoing.size() + m.incoming.size() + m.pending_pulls.size();
    };
    for (const auto& source : sources) {
      while (p.viewer.with_manager(in_flight) >= kMaxIncomingTransfers) p.viewer.pass(1ms);
      if (to_host) {
        const std::string id = new_transfer_id();
        auto record = p.viewer.with_manager([&](TransferManager& m) {
          return prepare_outgoing_file(m, id, source.string(), false);
        });
        p.viewer.send(*offer_frame(id, record->name, record->size, into.string()));
      } else {
        auto pull = p.viewer.with_manager([&](TransferManager& m) {
          return prepare_download(m, source.string(), into.string());
        });
        p.viewer.send(pull->first);
      }
    }
    const auto idle = [](TransferManager& m) {
      return m.outgoing.empty() && m.incoming.empty() && m.pending_pulls.empty() &&
             m.pending_offers.empty();
    };
    while (!p.viewer.with_manager(idle) || !p.host.with_manager(idle)) p.viewer.pass(1ms);
    done.store(true);
    host.join();
    host_cpu += cpu.load();
    std::size_t arrived = 0;
    for (const auto& e : fs::directory_iterator(into)) arrived += e.is_regular_file();
    if (arrived != count) {
      state.SkipWithError(("files missing: " + std::to_string(arrived) + " of " +
                           std::to_string(count) + " arrived")
                              .c_str());
      break;
    }
  }
  state.counters["host_cpu_ms"] = host_cpu / static_cast<double>(state.iterations());
  // With repetitions the least counts, as for the times.
  const double per_iteration = host_cpu / static_cast<double>(state.iterations());
  auto [kept, fresh] = host_cpu_ms().try_emplace(std::to_string(state.range(0)) + "/" +
                                                     std::to_string(state.range(1)) + "/" +
                                                     std::to_string(state.range(2)),
                                                 per_iteration);
  if (!fresh) kept->second = std::min(kept->second, per_iteration);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}

// Arguments: recorded layouts (0, or 64 and a removed one) and what comes before each look
// (0: a folder made and removed in the system's temporary folder; 1: the same in the host's
// data folder, which makes the list again).
void BM_FolderLook(benchmark::State& state) {
  namespace fs = std::filesystem;
  const HostAccount account(static_cast<int>(state.range(0)), state.range(0) > 0);
  const fs::path churn =
      state.range(1) == 0
          ? fs::temp_directory_path() / ("hv-bench-churn-" + std::to_string(::getpid()))
          : account.dir / "host-home" / ".local" / "share" / "halvernis" / "churn";
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directory(churn);
    fs::remove(churn);
    state.ResumeTiming();
    benchmark::DoNotOptimize(account.source());
  }
}

// A peer's path to a shared file checked against the host's private folders and opened, as
// at each request, with the folders from a record of 0 or 64 layouts.
void BM_PeerPathCheck(benchmark::State& state) {
  const HostAccount account(static_cast<int>(state.range(0)));
  core::test_support::write_file(account.dir / "shared" / "a.txt", "a");
  const std::string path = (account.dir / "shared" / "a.txt").string();
  for (auto _ : state) {
    if (!open_peer_path(path, PathKind::File, account.source)) {
      state.SkipWithError("refused");
      break;
    }
  }
}

BENCHMARK(BM_PlainCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealedChannel)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileTransfer)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostFolders)
    ->ArgsProduct({{0, 64}, {0, 1}, {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FolderLook)
    ->ArgsProduct({{0, 64}, {0, 1}})
    ->Iterations(200)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerPathCheck)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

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
  // The record of 64 layouts against the empty one: within 10 % in time and host CPU.
  for (const char* way : {"0", "1"}) {
    for (const char* files : {"0", "1"}) {
      const std::string tail = std::string("/") + way + "/" + files;
      const double time = reporter.find("BM_HostFolders/64" + tail + "/") /
                          reporter.find("BM_HostFolders/0" + tail + "/");
      const double cpu = host_cpu_ms()["64" + tail] / host_cpu_ms()["0" + tail];
      std::printf("%-34s 64 layouts / none: time %.2f, host CPU %.2f (target <= 1.10) %s\n",
                  (std::string(*way == '0' ? "host->operator" : "operator->host") +
                   (*files == '0' ? ", 1 GiB:" : ", 2,000 x 4 KiB:"))
                      .c_str(),
                  time, cpu, time <= 1.1 && cpu <= 1.1 ? "ok" : "ABOVE");
    }
  }
  const double tmp_look =
      reporter.find("BM_FolderLook/64/0/") / reporter.find("BM_FolderLook/0/0/");
  std::printf("a folder made in the temporary folder, then a look: 64 layouts / none: %.2f\n",
              tmp_look);
  std::printf("the list made again with 64 layouts: %.0f us a look\n",
              reporter.find("BM_FolderLook/64/1/") / 1e3);
  const double check = reporter.find("BM_PeerPathCheck/64") / reporter.find("BM_PeerPathCheck/0");
  std::printf("one peer's path checked: 64 layouts / none: %.2f (target <= 1.10) %s\n", check,
              check <= 1.1 ? "ok" : "ABOVE");
  return 0;
}
