// The signalling server under the floods one source can send: 10,000 throw-away device
// keys kept online, 10,000 requests a device makes to itself (each rejected at once),
// one device hosting six sessions with itself, each filled with envelopes until the
// server refuses, and 20 or 30 such sessions whose host sends 24 MB to the relay before
// the operator joins. Each flood runs once against a fresh server in this process; the
// counters are the process's resident memory (MiB) before, at the flood's height and
// after its sessions ended, the calls refused, and whether a call from another source
// was served at the height of the flood (1) or not (0).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "authentication/identity.hpp"
#include "authentication/records.hpp"
#include "authentication/signed_text.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "relay/frames.hpp"
#include "relay/socket.hpp"
#include "tools/signal-server/relay_server.hpp"
#include "tools/signal-server/server.hpp"

namespace {

using hv::core::JsonValue;
namespace auth = hv::authentication;
namespace ss = hv::signal_server;

// HTTP calls reach the service as plain structs, so a source is just the text put into the call
// and one process can play two callers. The two must differ, or the last call of a flood would
// come from the flooder itself.
constexpr std::string_view kFlooder = "203.0.113.9";
constexpr std::string_view kOther = "198.51.100.7";

// Takes the second number of statm, the resident pages, times the page size: 25,600 pages of 4,096
// bytes give 100 MiB. The first number is read only to step over it. If the file can't be read the
// result is 0.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Owns one running server and hands calls straight to its service, without a socket. A server that
// doesn't start ends the whole process, so the methods can rely on the pointer.
struct Server {
  std::unique_ptr<ss::SignalServer> server;
  Server() {
    ss::ServerOptions options;
    options.plain_http = true;
    auto started = ss::SignalServer::start(options);
    if (!started) std::abort();
    server = std::move(*started);
  }
  ss::HttpReply call(std::string method, std::string target, std::string body,
                     std::string_view source, std::string auth = {}) {
    // The struct takes the authorization before the body, while the parameters here end with it.
    // Calls that need none leave it empty.
    return server->service().handle(ss::HttpCall{std::move(method), std::move(target),
                                                 std::move(auth), std::move(body),
                                                 std::string(source)});
  }
  ss::HttpReply poll(const auth::DeviceIdentity& id, std::string_view source) {
    const auto now = hv::core::system_clock().unix_ms();
    return call("POST", "/v1/signaling/inbox",
                auth::write_presence_proof(
                    auth::sign_presence_text(id, "flood", auth::kPresencePlatform, now)),
                source);
  }
  // A new device, online from `source`.
  auth::DeviceIdentity online_device(std::string_view source) {
    auto device = auth::generate_identity();
    // The reply is dropped, so the caller gets an identity even when the poll was refused.
    poll(device, source);
    return device;
  }
  ss::HttpReply create(const auth::DeviceIdentity& target, std::string_view source) {
    return call("POST", "/v1/signaling/requests",
                hv::core::write_json(JsonValue::object()
                                         .set("displayId", JsonValue::string(target.display_id()))
                                         .set("viewerLabel", JsonValue::string("flood"))),
                source);
  }
  // Signs the word for this request with the device's own key at the current time, so the device
  // that was asked must be the one passed in.
  ss::HttpReply decide(const auth::DeviceIdentity& id, const std::string& request,
                       std::string_view word, std::string_view source) {
    const auto now = hv::core::system_clock().unix_ms();
    auto value = auth::signed_decision_to_value(
        *auth::build_signed_decision(id.display_id(), id.public_key_hex(), id, request, word, now));
    // Added to the JSON after signing; only an acceptance carries it.
    if (word == "accept") value->set("permissions", JsonValue::object());
    return call("POST", "/v1/signaling/respond", hv::core::write_json(*value), source);
  }
};

// Gives an empty string for a body that isn't JSON, a missing key or a value that isn't text. A
// refused call therefore yields an empty id, which the callers pass on unchecked.
std::string member(const ss::HttpReply& r, std::string_view key) {
  auto v = hv::core::parse_json(r.body);
  if (!v || !v->find(key) || !v->find(key)->is_string()) return {};
  return v->find(key)->text();
}

void report(benchmark::State& state, double before, double height, int refused, bool served) {
  state.counters["rss_before_mib"] = before;
  state.counters["rss_flood_mib"] = height;
  state.counters["refused"] = refused;
  state.counters["other_source_served"] = served;
}

void DeviceFlood(benchmark::State& state) {
  for (auto _ : state) {
    Server s;
    const double before = resident_mib();
    int refused = 0;
    for (int i = 0; i < 10'000; ++i) {
      // Each identity is dropped after its one poll, so the keys don't pile up on this side and
      // blur the server's growth. Making and signing them does count in the time.
      if (s.poll(auth::generate_identity(), kFlooder).status != 200) ++refused;
    }
    const double height = resident_mib();
    report(state, before, height, refused, s.poll(auth::generate_identity(), kOther).status == 200);
  }
}
// One iteration, because the counters are assigned rather than summed, and a second run would
// start with memory the first left in the process.
BENCHMARK(DeviceFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void RequestFlood(benchmark::State& state) {
  for (auto _ : state) {
    Server s;
    const auto device = s.online_device(kFlooder);
    const double before = resident_mib();
    int refused = 0;
    for (int i = 0; i < 10'000; ++i) {
      const auto created = s.create(device, kFlooder);
      // A refused request has no id to reject, so it is counted and skipped. Replies to the
      // rejections themselves are not counted.
      if (created.status != 200) {
        ++refused;
        continue;
      }
      s.decide(device, member(created, "requestId"), "reject", kFlooder);
    }
    const double height = resident_mib();
    // Asks for the same device as the flood did; only the source differs.
    report(state, before, height, refused, s.create(device, kOther).status == 200);
  }
}
BENCHMARK(RequestFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void EnvelopeFlood(benchmark::State& state) {
  for (auto _ : state) {
    Server s;
    const auto device = s.online_device(kFlooder);
    const double before = resident_mib();
    // What later calls need from an accepted request: its id to disconnect, the envelope path and
    // the bearer header built from the ticket.
    struct Session {
      std::string request, path, auth;
    };
    // A session the device accepts; `source` asked for it.
    auto open = [&](const auth::DeviceIdentity& host, std::string_view source) {
      const auto request = member(s.create(host, source), "requestId");
      const auto accepted = s.decide(host, request, "accept", source);
      return Session{request, "/v1/sessions/" + member(accepted, "sessionId") + "/envelopes",
                     "Bearer " + member(accepted, "relayTicket")};
    };
    // The largest envelope the server takes: 350,016 bytes of ciphertext as hex.
    const std::string ciphertext(2 * 350'016, 'a');
    // Two hex digits a byte make the ciphertext 700,032 characters. Envelopes of one session
    // differ only in their sequence number.
    auto post = [&](const Session& session, std::uint64_t seq, std::string_view source) {
      return s.call(
          "POST", session.path,
          hv::core::write_json(JsonValue::object()
                                   .set("direction", JsonValue::string("client"))
                                   .set("seq", JsonValue::number(seq))
                                   .set("nonceHex", JsonValue::string(std::string(24, '0')))
                                   .set("ciphertextHex", JsonValue::string(ciphertext))),
          source, session.auth);
    };
    std::vector<Session> sessions;
    int refused = 0;
    for (int n = 0; n < 6; ++n) {
      Session session = open(device, kFlooder);
      // Only a refusal ends this loop, so each session adds exactly one and the counter ends at 6.
      // How much was accepted shows in the held bytes instead.
      for (std::uint64_t seq = 1;; ++seq) {
        if (post(session, seq, kFlooder).status != 200) {
          ++refused;
          break;
        }
      }
      sessions.push_back(std::move(session));
    }
    const double height = resident_mib();
    // Read before the other source posts, so its envelope isn't part of the flood's figure.
    const std::size_t held = s.server->envelope_bytes();
    // Another source's session, at the height of the flood.
    const auto other = s.online_device(kOther);
    const Session other_session = open(other, kOther);
    const bool served = post(other_session, 1, kOther).status == 200;
    // All sessions must end before the second memory reading. The allocator may keep freed pages,
    // so resident memory can stay high; the server's own byte count is reported beside it for that
    // reason.
    for (const auto& session : sessions) s.decide(device, session.request, "disconnect", kFlooder);
    s.decide(other, other_session.request, "disconnect", kOther);
    const double after = resident_mib();
    report(state, before, height, refused, served);
    state.counters["rss_after_end_mib"] = after;
    state.counters["held_mib"] = static_cast<double>(held) / (1024.0 * 1024.0);
    state.counters["held_after_end"] = static_cast<double>(s.server->envelope_bytes());
  }
}
BENCHMARK(EnvelopeFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void HeldFrameFlood(benchmark::State& state) {
  namespace relay = hv::relay;
  const auto sessions = static_cast<std::size_t>(state.range(0));
  // What each host sends: 60 data frames of the largest payload, with their length prefixes.
  constexpr std::uint64_t kFrames = 60;
  // Encoded once and repeated, before the first memory reading; the senders share this one stream
  // by reference, so it adds nothing to the growth per session.
  const auto frame =
      *relay::encode_data_frame(relay::Role::Client, 2, relay::Bytes(relay::kMaxPayload, 7));
  const auto prefixed = *relay::length_prefixed(frame);
  relay::Bytes stream;
  for (std::uint64_t i = 0; i < kFrames; ++i)
    stream.insert(stream.end(), prefixed.begin(), prefixed.end());
  for (auto _ : state) {
    Server s;
    auto relays = ss::TcpRelayServer::start(s.server->relay_hub());
    if (!relays) std::abort();
    const auto relay_address =
        *relay::parse_socket_address("127.0.0.1:" + std::to_string((*relays)->port()));
    const auto device = s.online_device(kFlooder);
    const double before = resident_mib();
    std::vector<std::string> ids;
    std::vector<relay::Socket> hosts;
    std::vector<std::jthread> senders;
    // Each sender thread keeps a reference to its socket in this vector. Without the reserve, a
    // later push_back could move the sockets and leave running threads with dangling references.
    hosts.reserve(sessions);
    for (std::size_t i = 0; i < sessions; ++i) {
      const auto request = member(s.create(device, kFlooder), "requestId");
      const auto accepted = s.decide(device, request, "accept", kFlooder);
      ids.push_back(member(accepted, "sessionId"));
      auto host = relay::connect_timeout(relay_address, std::chrono::seconds(5));
      // The join's answer is awaited before the stream starts. No viewer ever joins, so the relay
      // has nobody to pass the frames to.
      if (!host ||
          !relay::write_length_prefixed(
              *host, *relay::encode_join_frame(relay::Role::Client, ids.back(),
                                               member(accepted, "relayTicket"))) ||
          !relay::read_length_prefixed(*host))
        std::abort();
      hosts.push_back(std::move(*host));
      senders.emplace_back(
          [&stream, &host = hosts.back()] { (void)relay::write_all(host, stream); });
    }
    // Until the relay has stopped reading from every host, or taken all it sent.
    const auto settled = [&] {
      // The byte count is compared with the bare frames, without length prefixes. A session with
      // no traffic record yet counts as unsettled.
      return std::ranges::all_of(ids, [&](const std::string& id) {
        const auto traffic = s.server->relay_hub()->traffic(id);
        return traffic &&
               ((*traffic)[0].paused > 0 || (*traffic)[0].bytes == kFrames * frame.size());
      });
    };
    // Waits at most 6,000 times 10 ms, about a minute, then measures whatever state was reached.
    for (int i = 0; i < 6000 && !settled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double height = resident_mib();
    std::size_t held = 0;
    // The hosts send as Client, so what waits is held for the Viewer side.
    for (const auto& id : ids) held += s.server->relay_hub()->held_bytes(id, relay::Role::Viewer);
    // Must come before the threads are joined: a sender may be blocked in its write because the
    // relay stopped reading, and clearing the vector would then wait forever.
    for (const auto& host : hosts) relay::shutdown_both(host);
    senders.clear();
    state.counters["rss_before_mib"] = before;
    state.counters["rss_flood_mib"] = height;
    // The growth also includes this process's own sockets and sender threads, so it can exceed the
    // held bytes per session.
    state.counters["per_session_mib"] = (height - before) / static_cast<double>(sessions);
    state.counters["held_mib"] = static_cast<double>(held) / (1024.0 * 1024.0);
  }
}
BENCHMARK(HeldFrameFlood)->Arg(20)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
