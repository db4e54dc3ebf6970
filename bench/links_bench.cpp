// Sealed session messages on loopback, measured against plain TCP in the same run:
// throughput of large messages (350,000 bytes) over the direct link and the WebSocket
// and TCP relays, the round trip of a small message (100 bytes) and its answer over the direct
// link, and the bytes allocated per message once the links run steadily. The messages
// go through the session channel itself (sealing, numbering, opening, replay check).
// A summary with the ratios to plain TCP is printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "authentication/channel_crypto.hpp"
#include "desktop/link/channel.hpp"
#include "desktop/signaling/signal.hpp"
#include "relay/addresses.hpp"
#include "relay/candidates.hpp"
#include "relay/link.hpp"
#include "relay/socket.hpp"
#include "relay/tcp_link.hpp"
#include "relay/ws_link.hpp"
#include "tools/signal-server/relay_server.hpp"
#include "tools/signal-server/ws_relay_server.hpp"

// ---- counting allocator: every operator new and every OpenSSL allocation of the process ----

namespace {
// Both totals only grow, since frees take nothing off, so a difference between two readings is the
// memory asked for in between and not the memory held. They are atomic because the reader, relay
// and benchmark threads allocate at the same time, and their constant initialisation makes them
// ready for allocations made before main.
std::atomic<std::uint64_t> g_new_bytes{0};
std::atomic<std::uint64_t> g_crypto_bytes{0};

void* counted(std::size_t n) {
  g_new_bytes.fetch_add(n, std::memory_order_relaxed);
  // malloc may answer a request for 0 bytes with null, which would be taken here for exhausted
  // memory, so one byte is asked for instead. The total still grows by 0.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* counted_aligned(std::size_t n, std::align_val_t a) {
  g_new_bytes.fetch_add(n, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 become 163 / 64 * 64 = 128. The total counts the 100 requested bytes.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

// The two ignored arguments are the source file and line that OpenSSL passes along with each
// request.
void* crypto_malloc(std::size_t n, const char*, int) {
  g_crypto_bytes.fetch_add(n, std::memory_order_relaxed);
  return std::malloc(n);
}
void* crypto_realloc(void* p, std::size_t n, const char*, int) {
  // A resize counts its whole new size, not the growth: a block going from 100 to 150 bytes adds
  // 150.
  g_crypto_bytes.fetch_add(n, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void crypto_free(void* p, const char*, int) { std::free(p); }
}  // namespace

// These replace the global operators of the whole program, so they must stand outside any
// namespace. The library's default nothrow forms call these and are counted as well. Memory comes
// from malloc or aligned_alloc, and free accepts both, which is why every form of delete below can
// be the same call.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace hv;
using namespace std::chrono_literals;
using desktop::ChannelHandle;
using relay::Bytes;
using relay::Role;

// The links, the relay permissions and the channel handles all use this one id; both ends have to
// name the same session to meet.
constexpr const char* kSession = "0b5e7d2a-1c3f-4e5a-9b8c-7d6e5f4a3b2c";
constexpr std::size_t kLargeMessage = 350000;
constexpr std::size_t kSmallMessage = 100;
// One benchmark iteration is a round of 32 messages, 32 * 350,000 = 11,200,000 bytes, for plain
// TCP and for the sealed links alike, so that their rates compare.
constexpr std::uint64_t kMessagesPerRound = 32;

// What the benchmarks found, for the summary printed at the end.
struct Summary {
  // Each call of a benchmark function overwrites its fields, and the library may call one several
  // times while it looks for an iteration count. A field whose benchmark was filtered out keeps
  // its default, and a rate or time of 0 reads as not measured.
  double tcp_bytes_per_second = 0;
  double tcp_round_trip_us = 0;
  double direct_bytes_per_second = 0;
  double ws_bytes_per_second = 0;
  double tcp_relay_bytes_per_second = 0;
  double direct_round_trip_us = 0;
  // Here 0 is a real result, and the target for the direct link, so -1 marks a value that was not
  // measured.
  double direct_new_bytes_per_message = -1;
  double direct_crypto_bytes_per_message = -1;
  double ws_new_bytes_per_message = -1;
  double ws_crypto_bytes_per_message = -1;
  double tcp_relay_new_bytes_per_message = -1;
  double tcp_relay_crypto_bytes_per_message = -1;
};

Bytes payload(std::size_t n) {
  Bytes b(n);
  // The cast keeps the low eight bits: index 9 gives 279 - 256 = 23. As 31 is odd, the pattern
  // runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31);
  return b;
}

double rate(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(d).count();
}

// Called after the loop, when the state's count is final. The floor of 1 keeps the division
// defined when no iteration ran. 50 ms over 1,000 iterations gives 50 us.
double mean_us(std::chrono::steady_clock::duration d, const benchmark::State& state) {
  return std::chrono::duration<double, std::micro>(d).count() /
         static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// A connected loopback pair: the sending end (no delay) and the receiving end.
std::pair<relay::Socket, relay::Socket> tcp_pair() {
  // Port 0 lets the system pick a free port, which is then read back for the client to connect to.
  auto listener = relay::listen_tcp("127.0.0.1:0");
  auto port = relay::local_port(*listener);
  auto client = relay::connect_timeout(
      *relay::parse_socket_address("127.0.0.1:" + std::to_string(*port)), 1s);
  // Connecting first and accepting afterwards works on one thread, because the system completes
  // the connection in the listener's queue before accept is called.
  auto server = relay::accept_for(*listener, 1s);
  (void)relay::set_nodelay(*client);
  (void)relay::set_nodelay(**server);
  return {std::move(*client), std::move(**server)};
}

// ---- plain TCP: length-prefixed payloads, nothing sealed ----

void plain_tcp_throughput(benchmark::State& state, Summary& summary) {
  auto [tx, rx] = tcp_pair();
  const Bytes message = payload(kLargeMessage);
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The reader has to run beside the writer: a round is far more than socket buffers usually
    // hold, so writing it all before reading would stall. Starting the thread is part of the
    // measured time.
    std::jthread reader([&rx] {
      Bytes frame;
      for (std::uint64_t i = 0; i < kMessagesPerRound; ++i)
        (void)relay::read_length_prefixed_into(rx, frame);
    });
    for (std::uint64_t i = 0; i < kMessagesPerRound; ++i)
      (void)relay::write_length_prefixed(tx, message);
    // Joined before the clock is read, so that the time runs until the last message has been read
    // and not just written.
    reader.join();
    spent += std::chrono::steady_clock::now() - start;
    // Only payload bytes count, without the length prefixes; the sealed runs count the same way,
    // so the ratios compare useful data.
    bytes += kMessagesPerRound * kLargeMessage;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  summary.tcp_bytes_per_second = rate(bytes, spent);
}

void plain_tcp_round_trip(benchmark::State& state, Summary& summary) {
  auto [a, b] = tcp_pair();
  // The echo ends when a read or write on its socket fails. It is declared after the sockets, so
  // its destructor joins the thread while they still exist.
  std::jthread echo([&b] {
    Bytes frame;
    while (relay::read_length_prefixed_into(b, frame)) {
      if (!relay::write_length_prefixed(b, frame)) return;
    }
  });
  const Bytes message = payload(kSmallMessage);
  Bytes answer;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)relay::write_length_prefixed(a, message);
    (void)relay::read_length_prefixed_into(a, answer);
  }
  summary.tcp_round_trip_us = mean_us(std::chrono::steady_clock::now() - start, state);
  // Ends the echo's pending read. Without it the destructor of the echo thread would wait for
  // ever.
  relay::shutdown_both(a);
}

// ---- the session channel over a link ----

// One side's channel on `link`, with a key both sides share.
std::shared_ptr<ChannelHandle> channel_on(std::unique_ptr<relay::PeerLink> link,
                                          const authentication::Secret32& key) {
  // Each side has a sequence and a bridge of its own, so the two number their messages
  // independently; only the session id and the key are common to both. The bridge takes over the
  // link, which then lives as long as the handle.
  auto h = std::make_shared<ChannelHandle>();
  h->session_id = kSession;
  h->sequence = std::make_shared<desktop::SendSequence>();
  h->bridge = std::make_shared<desktop::RelayBridge>();
  h->bridge->install_relay_link(std::move(link));
  h->key = key;
  return h;
}

// In all three functions that build a pair, `host` is the end that joined as Role::Client and
// `viewer` the one that joined as Role::Viewer. The roles given to the channel calls later follow
// from this.
struct LinkPair {
  std::unique_ptr<relay::PeerLink> host;
  std::unique_ptr<relay::PeerLink> viewer;
};

std::optional<LinkPair> direct_links() {
  // A probe that reports no address: the test stays on this machine and needs none from outside.
  const relay::AddressProbe none = [] { return std::optional<relay::SocketAddress>(); };
  auto host = relay::build_candidate_bundle(kSession, Role::Client, none);
  auto viewer = relay::build_candidate_bundle(kSession, Role::Viewer, none);
  if (!host || !viewer) return std::nullopt;
  // Both ends have to try at the same time, each with the other's candidates and a limit of 2,500
  // ms, so the host's attempt runs on a second thread while the viewer's runs here.
  auto h = std::async(std::launch::async, [&] {
    return relay::try_p2p(host->listener, viewer->bundle.candidates, Role::Client, kSession,
                          2500ms);
  });
  auto v =
      relay::try_p2p(viewer->listener, host->bundle.candidates, Role::Viewer, kSession, 2500ms);
  // Collected before either result is tested, because the task refers to the local `host` and
  // `viewer` and must have ended before the function returns.
  auto hr = h.get();
  if (!hr || !v) return std::nullopt;
  return LinkPair{std::move(*hr), std::move(*v)};
}

// The two WebSocket relay links of one session, and the relay they cross.
struct WsRelay {
  // Members are destroyed in reverse order, so the server goes before this object lets go of the
  // hub.
  std::shared_ptr<signal_server::RelayHub> hub = std::make_shared<signal_server::RelayHub>();
  std::unique_ptr<signal_server::WsRelayServer> server;
};

std::optional<LinkPair> ws_links(WsRelay& relay) {
  auto server = signal_server::WsRelayServer::start(relay.hub);
  if (!server) return std::nullopt;
  // The caller's object owns the server from here on; a local one would end with this function
  // while the links still need it.
  relay.server = std::move(*server);
  // Both roles are admitted with their token before either end connects and presents the same
  // token.
  relay.hub->allow(kSession, Role::Client, "t");
  relay.hub->allow(kSession, Role::Viewer, "t");
  auto a = relay::ws_relay_connect(relay.server->url(), kSession, Role::Client, "t", {});
  auto b = relay::ws_relay_connect(relay.server->url(), kSession, Role::Viewer, "t", {});
  if (!a || !b) return std::nullopt;
  return LinkPair{std::move(*a), std::move(*b)};
}

// The two TCP relay links of one session, and the relay they cross.
struct TcpRelay {
  std::shared_ptr<signal_server::RelayHub> hub = std::make_shared<signal_server::RelayHub>();
  std::unique_ptr<signal_server::TcpRelayServer> server;
};

std::optional<LinkPair> tcp_relay_links(TcpRelay& relay) {
  auto server = signal_server::TcpRelayServer::start(relay.hub);
  if (!server) return std::nullopt;
  relay.server = std::move(*server);
  relay.hub->allow(kSession, Role::Client, "t");
  relay.hub->allow(kSession, Role::Viewer, "t");
  // The server gives its address as text, which is parsed back into the form the connecting call
  // takes.
  const auto address = relay::parse_tcp_relay_addr(relay.server->address());
  if (!address) return std::nullopt;
  auto a = relay::connect_tcp_relay(*address, kSession, Role::Client, "t", {});
  auto b = relay::connect_tcp_relay(*address, kSession, Role::Viewer, "t", {});
  if (!a || !b) return std::nullopt;
  return LinkPair{std::move(*a), std::move(*b)};
}

struct Allocated {
  // The initialisers read the totals, so making an object is taking the snapshot. The totals cover
  // the whole process: both ends of a link and, for the relays, the server between them.
  std::uint64_t new_bytes = g_new_bytes.load();
  std::uint64_t crypto_bytes = g_crypto_bytes.load();
};

// Large messages from the host to the viewer through the channel; the viewer opens each
// one in place. The first rounds warm the links' buffer pools up (a pool grows until it has
// seen the most frames in flight at once); allocations count from then on.
void sealed_throughput(benchmark::State& state, LinkPair links, double& bytes_per_second,
                       double& new_per_message, double& crypto_per_message) {
  // One fresh secret is handed to both channels directly, so no key exchange takes part in the
  // measurement.
  const auto key = authentication::generate_ephemeral_keypair().secret;
  const desktop::SignalingClient signaling("");
  auto host = channel_on(std::move(links.host), key);
  auto viewer = channel_on(std::move(links.viewer), key);
  const Bytes message = payload(kLargeMessage);

  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    // The highest message number seen so far: each receive call is given the last one's result, so
    // it goes on from there.
    std::uint64_t last = 0;
    const desktop::ChannelMessageVisitor count = [&received](std::uint64_t,
                                                             std::span<const std::uint8_t> m) {
      benchmark::DoNotOptimize(m.data());
      // Counts over all rounds and is never reset; the sender compares it with its own running
      // total.
      received.fetch_add(1, std::memory_order_release);
      received.notify_one();
    };
    while (!done.load()) {
      // The role names the sender whose messages are wanted: the viewer reads what was sent as
      // Role::Client. The 20 ms limit brings the loop back to `done` when nothing arrives.
      last = desktop::channel_receive_each(*viewer, signaling, Role::Client, last, 20ms, count);
      received.notify_one();  // lets the sender look at its deadline
    }
  });

  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::duration spent{};
  constexpr int kWarmUpRounds = 4;
  int rounds = 0;
  std::optional<Allocated> steady_from;
  std::uint64_t steady_messages = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kMessagesPerRound; ++i)
      desktop::channel_handle_send(*host, signaling, Role::Client, message);
    // A running total like `received`: after the third round it is 96, and the round ends once 96
    // messages have been opened. The time therefore covers sealing, transport and opening.
    sent += kMessagesPerRound;
    const auto deadline = start + 10s;
    for (auto got = received.load(); got < sent; got = received.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        done = true;
        return state.SkipWithError("messages lost");
      }
      received.wait(got);
    }
    spent += std::chrono::steady_clock::now() - start;
    bytes += kMessagesPerRound * kLargeMessage;
    // The fourth round takes the snapshot and is not counted itself; counting starts with the
    // fifth. Ten iterations give 6 * 32 = 192 steady messages.
    if (steady_from)
      steady_messages += kMessagesPerRound;
    else if (++rounds == kWarmUpRounds)
      steady_from.emplace();
  }
  // Taken before the reader is stopped and the results are stored, so that winding down adds
  // nothing to the difference.
  const Allocated end;
  done = true;
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  bytes_per_second = rate(bytes, spent);
  // With four rounds or fewer nothing was counted, and the caller's values stay as they were. A
  // count above 0 also proves that `steady_from` holds a snapshot. For 192 messages, 19,200 more
  // bytes give 100 per message.
  if (steady_messages > 0) {
    new_per_message = static_cast<double>(end.new_bytes - steady_from->new_bytes) /
                      static_cast<double>(steady_messages);
    crypto_per_message = static_cast<double>(end.crypto_bytes - steady_from->crypto_bytes) /
                         static_cast<double>(steady_messages);
  }
}

void direct_throughput(benchmark::State& state, Summary& summary) {
  auto links = direct_links();
  if (!links) return state.SkipWithError("direct link failed");
  sealed_throughput(state, std::move(*links), summary.direct_bytes_per_second,
                    summary.direct_new_bytes_per_message, summary.direct_crypto_bytes_per_message);
}

void ws_throughput(benchmark::State& state, Summary& summary) {
  // Declared before the links, so the relay outlives them: they move into sealed_throughput and
  // are gone when it returns, and the server stops after that.
  WsRelay relay;
  auto links = ws_links(relay);
  if (!links) return state.SkipWithError("relay join failed");
  sealed_throughput(state, std::move(*links), summary.ws_bytes_per_second,
                    summary.ws_new_bytes_per_message, summary.ws_crypto_bytes_per_message);
}

void tcp_relay_throughput(benchmark::State& state, Summary& summary) {
  TcpRelay relay;
  auto links = tcp_relay_links(relay);
  if (!links) return state.SkipWithError("relay join failed");
  // The links are handed over for good, as with the WebSocket relay, and end before `relay` does.
  sealed_throughput(state, std::move(*links), summary.tcp_relay_bytes_per_second,
                    summary.tcp_relay_new_bytes_per_message,
                    summary.tcp_relay_crypto_bytes_per_message);
}

// A small sealed message from the host and the viewer's sealed answer of the same size.
void direct_round_trip(benchmark::State& state, Summary& summary) {
  auto links = direct_links();
  if (!links) return state.SkipWithError("direct link failed");
  const auto key = authentication::generate_ephemeral_keypair().secret;
  const desktop::SignalingClient signaling("");
  auto host = channel_on(std::move(links->host), key);
  auto viewer = channel_on(std::move(links->viewer), key);
  const Bytes message = payload(kSmallMessage);

  std::atomic<bool> done{false};
  // The visitor only notes that something came; the answer goes out after the receive call has
  // returned. It is one answer per call, which fits a host that waits for each answer before it
  // sends again.
  std::jthread answering([&] {
    std::uint64_t last = 0;
    bool got = false;
    const desktop::ChannelMessageVisitor answer =
        [&got](std::uint64_t, std::span<const std::uint8_t>) { got = true; };
    while (!done.load()) {
      got = false;
      last = desktop::channel_receive_each(*viewer, signaling, Role::Client, last, 20ms, answer);
      if (got) desktop::channel_handle_send(*viewer, signaling, Role::Viewer, message);
    }
  });
  // The host's own position in the viewer's messages, separate from the one the answering thread
  // keeps for the other direction.
  std::uint64_t last = 0;
  bool answered = false;
  const desktop::ChannelMessageVisitor on_answer =
      [&answered](std::uint64_t, std::span<const std::uint8_t>) { answered = true; };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    desktop::channel_handle_send(*host, signaling, Role::Client, message);
    // Resetting after the send cannot lose an answer, because `on_answer` runs only inside the
    // receive calls below, on this same thread.
    answered = false;
    // Gives up after 100 tries, about 2 s when each takes its full 20 ms, so a missing answer
    // cannot hold the run for ever.
    for (int tries = 0; !answered && tries < 100; ++tries)
      last = desktop::channel_receive_each(*host, signaling, Role::Viewer, last, 20ms, on_answer);
  }
  summary.direct_round_trip_us = mean_us(std::chrono::steady_clock::now() - start, state);
  // Set after the time is taken. The thread's destructor then joins it, and since it was declared
  // last among the objects it uses, the channels and the message are still there.
  done = true;
}

void print_summary(const Summary& s) {
  // A baseline that was not run is 0, and the ratio is then printed as 0.000 instead of dividing
  // by it.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nsealed channel against plain TCP (one run)\n");
  std::printf("  plain TCP:            %8.1f MB/s, round trip %7.1f us\n",
              s.tcp_bytes_per_second / 1e6, s.tcp_round_trip_us);
  std::printf("  direct, sealed:       %8.1f MB/s  ratio %.3f (target >= 0.5)\n",
              s.direct_bytes_per_second / 1e6,
              ratio(s.direct_bytes_per_second, s.tcp_bytes_per_second));
  std::printf("  ws relay, sealed:     %8.1f MB/s  ratio %.3f (target >= 0.3)\n",
              s.ws_bytes_per_second / 1e6, ratio(s.ws_bytes_per_second, s.tcp_bytes_per_second));
  std::printf("  tcp relay, sealed:    %8.1f MB/s  ratio %.3f\n",
              s.tcp_relay_bytes_per_second / 1e6,
              ratio(s.tcp_relay_bytes_per_second, s.tcp_bytes_per_second));
  std::printf("  direct round trip:    %8.1f us    ratio %.3f (target <= 2)\n",
              s.direct_round_trip_us, ratio(s.direct_round_trip_us, s.tcp_round_trip_us));
  // A value of -1.0 in these lines means that the link had no steady rounds to count.
  std::printf("  allocated per message in steady state (operator new / OpenSSL):\n");
  std::printf("    direct:   %10.1f / %10.1f bytes (target 0)\n", s.direct_new_bytes_per_message,
              s.direct_crypto_bytes_per_message);
  std::printf("    ws relay: %10.1f / %10.1f bytes\n", s.ws_new_bytes_per_message,
              s.ws_crypto_bytes_per_message);
  std::printf("    tcp relay: %9.1f / %10.1f bytes\n", s.tcp_relay_new_bytes_per_message,
              s.tcp_relay_crypto_bytes_per_message);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything asks OpenSSL for memory, so that its allocations are counted too.
  const bool crypto_counted = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free);
  // Takes the library's own options out of the arguments, among them the filter that chooses which
  // benchmarks run.
  benchmark::Initialize(&argc, argv);
  // The registered functions write into this through a reference, so it has to live until the run
  // is over.
  Summary summary;
  using Run = void (*)(benchmark::State&, Summary&);
  const std::pair<const char*, Run> runs[] = {
      {"PlainTcp", plain_tcp_throughput},       {"PlainTcpRoundTrip", plain_tcp_round_trip},
      {"DirectSealed", direct_throughput},      {"WsRelaySealed", ws_throughput},
      {"TcpRelaySealed", tcp_relay_throughput}, {"DirectSealedRoundTrip", direct_round_trip},
  };
  for (const auto& [name, run] : runs) {
    // Registering only stores the function; it runs later, in RunSpecifiedBenchmarks. So `run`,
    // which belongs to the loop, is captured by value. Real time is used because much of the work
    // happens on other threads, which the calling thread's CPU time would miss.
    benchmark::RegisterBenchmark(name, [&summary, run](benchmark::State& state) {
      run(state, summary);
    })->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary(summary);
  // OpenSSL refuses new memory functions once it has allocated. Its total then stays at 0, and
  // this line tells that the zeros above are no measurement.
  if (!crypto_counted) std::printf("  (OpenSSL's allocations could not be counted)\n");
  return 0;
}
