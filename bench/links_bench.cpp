// Throughput of sealed session messages on loopback: plain TCP (length-prefixed
// payloads, no sealing) is measured first; the direct link and the WebSocket relay then
// report their rate and `ratio_to_tcp` for the same payload mix.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include "authentication/channel_crypto.hpp"
#include "relay/candidates.hpp"
#include "relay/link.hpp"
#include "relay/tcp_link.hpp"
#include "relay/ws_link.hpp"
#include "tools/signal-server/relay_server.hpp"
#include "tools/signal-server/ws_relay_server.hpp"

namespace {

using namespace hv;
using namespace std::chrono_literals;
using relay::Bytes;
using relay::Role;

constexpr const char* kSession = "0b5e7d2a-1c3f-4e5a-9b8c-7d6e5f4a3b2c";
constexpr std::size_t kSizes[] = {256, 4096, 65536, 350000};
constexpr int kMessagesPerRound = 64;

std::size_t round_bytes() {
  std::size_t total = 0;
  for (int i = 0; i < kMessagesPerRound; ++i) total += kSizes[i % 4];
  return total;
}

double g_tcp_bytes_per_second = 0;

Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31);
  return b;
}

// A connected loopback pair: the sending end (no delay) and the receiving end.
std::pair<relay::Socket, relay::Socket> tcp_pair() {
  auto listener = relay::listen_tcp("127.0.0.1:0");
  auto port = relay::local_port(*listener);
  auto client = relay::connect_timeout(
      *relay::parse_socket_address("127.0.0.1:" + std::to_string(*port)), 1s);
  auto server = relay::accept_for(*listener, 1s);
  (void)relay::set_nodelay(*client);
  return {std::move(*client), std::move(**server)};
}

std::vector<Bytes> round_messages() {
  std::vector<Bytes> messages;
  for (int i = 0; i < kMessagesPerRound; ++i) messages.push_back(payload(kSizes[i % 4]));
  return messages;
}

void BM_PlainTcp(benchmark::State& state) {
  auto [client, rx] = tcp_pair();
  const auto messages = round_messages();
  for (auto _ : state) {
    std::jthread reader([&] {
      for (int i = 0; i < kMessagesPerRound; ++i)
        benchmark::DoNotOptimize(relay::read_length_prefixed(rx));
    });
    for (const auto& m : messages) (void)relay::write_length_prefixed(client, m);
  }
  const auto bytes = static_cast<std::int64_t>(state.iterations() * round_bytes());
  state.SetBytesProcessed(bytes);
  state.counters["tcp_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

// Seals each message, sends it over `tx`, and waits until `rx` has opened them all.
void run_sealed(benchmark::State& state, relay::PeerLink& tx, relay::PeerLink& rx) {
  const authentication::Secret32 key = authentication::generate_ephemeral_keypair().secret;
  const auto messages = round_messages();
  std::uint64_t seq = 2;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::jthread reader([&, first = seq] {
      for (std::uint64_t want = first; want < first + kMessagesPerRound;) {
        auto r = rx.try_recv();
        if (!r) return;
        if (!*r) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          continue;
        }
        auto opened =
            authentication::open_message(key.bytes(), kSession, "client", (*r)->seq, (*r)->payload);
        benchmark::DoNotOptimize(opened);
        ++want;
      }
    });
    for (const auto& m : messages) {
      auto sealed = authentication::seal_message(key.bytes(), kSession, "client", seq, m);
      (void)tx.send(seq++, *sealed);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto bytes = static_cast<std::int64_t>(state.iterations() * round_bytes());
  state.SetBytesProcessed(bytes);
  if (g_tcp_bytes_per_second > 0 && seconds > 0)
    state.counters["ratio_to_tcp"] =
        (static_cast<double>(bytes) / seconds) / g_tcp_bytes_per_second;
}

void BM_DirectSealed(benchmark::State& state) {
  const relay::AddressProbe none = [] { return std::optional<relay::SocketAddress>(); };
  auto host = relay::build_candidate_bundle(kSession, Role::Client, none);
  auto viewer = relay::build_candidate_bundle(kSession, Role::Viewer, none);
  auto h = std::async(std::launch::async, [&] {
    return relay::try_p2p(host->listener, viewer->bundle.candidates, Role::Client, kSession,
                          2500ms);
  });
  auto v =
      relay::try_p2p(viewer->listener, host->bundle.candidates, Role::Viewer, kSession, 2500ms);
  auto hr = h.get();
  if (!hr || !v) {
    state.SkipWithError("direct link failed");
    return;
  }
  run_sealed(state, **hr, **v);
}

void BM_WsRelaySealed(benchmark::State& state) {
  auto hub = std::make_shared<signal_server::RelayHub>();
  auto server = signal_server::WsRelayServer::start(hub);
  hub->allow(kSession, Role::Client, "t");
  hub->allow(kSession, Role::Viewer, "t");
  auto a = relay::ws_relay_connect((*server)->url(), kSession, Role::Client, "t", {});
  auto b = relay::ws_relay_connect((*server)->url(), kSession, Role::Viewer, "t", {});
  if (!a || !b) {
    state.SkipWithError("relay join failed");
    return;
  }
  run_sealed(state, **a, **b);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Measure the reference once, by hand, so that the ratios of this run use it.
  {
    auto [client, rx] = tcp_pair();
    const auto messages = round_messages();
    constexpr int kRounds = 50;
    const auto start = std::chrono::steady_clock::now();
    std::jthread reader([&] {
      for (int i = 0; i < kRounds * kMessagesPerRound; ++i) (void)relay::read_length_prefixed(rx);
    });
    for (int r = 0; r < kRounds; ++r)
      for (const auto& m : messages) (void)relay::write_length_prefixed(client, m);
    reader.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_tcp_bytes_per_second = static_cast<double>(kRounds * round_bytes()) / seconds;
  }
  benchmark::RegisterBenchmark("PlainTcp", BM_PlainTcp)->UseRealTime();
  benchmark::RegisterBenchmark("DirectSealed", BM_DirectSealed)->UseRealTime();
  benchmark::RegisterBenchmark("WsRelaySealed", BM_WsRelaySealed)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
