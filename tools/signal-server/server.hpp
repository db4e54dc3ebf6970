#pragma once
// The signalling server on loopback sockets: plain HTTP and HTTPS listeners in front
// of one `SignalService`, run on a small thread pool until stopped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tools/signal-server/relay_server.hpp"
#include "tools/signal-server/service.hpp"
#include "tools/signal-server/session_channel.hpp"

namespace hv::signal_server {

struct ServerOptions {
  ServiceOptions service;
  std::string address = "127.0.0.1";
  bool plain_http = true;
  std::uint16_t http_port = 0;  // 0: a free port
  // HTTPS is served when both PEM texts are given.
  std::string tls_cert_pem;  // leaf first, then any intermediates
  std::string tls_key_pem;
  std::uint16_t https_port = 0;
  // Adds the state dump and fault injection, in process and under /v1/test/.
  bool test_hooks = false;
  // Off: every reply closes its connection, so that each call arrives on a fresh one
  // (tests of dropped replies, where a client would otherwise retry a dead reused
  // connection by itself).
  bool keep_alive = true;
  int threads = 2;
  std::size_t max_body_bytes = 1024 * 1024;  // an envelope of the largest message fits
  // Envelope text all sessions together may hold (posts beyond it get 503), and the
  // part of it one source may fill (posts beyond it get 429).
  std::size_t max_envelope_bytes = SessionChannelStore::kMaxBytesTotal;
  std::size_t max_envelope_bytes_per_source = SessionChannelStore::kMaxBytesPerSource;
};

// What the next calls of one endpoint get instead of their normal reply.
struct Fault {
  enum class Kind { Status, Close, Delay };
  std::string method = "POST";
  std::string endpoint;  // a route pattern ("/v1/sessions/{id}") or a concrete path
  Kind kind = Kind::Status;
  int status = 500;  // Status: the reply's status and `body`
  std::string body = R"({"code":"injected"})";
  int count = 1;                       // how many calls it applies to
  std::chrono::milliseconds delay{0};  // Delay: the normal reply, this much later
};

// The state dump's addition to each session: per role ("client", "viewer") the relay front
// end it is joined through ("ws", "tcp" or null), its relay joins, the data frames and
// bytes it sent through the relays, and the envelopes it posted.
SignalService::SessionDumpAddition transport_in_dump(std::shared_ptr<RelayHub> hub,
                                                     const SessionChannelStore& channels);

class SignalServer {
 public:
  static std::expected<std::unique_ptr<SignalServer>, std::string> start(
      ServerOptions options, const core::Clock& clock = core::system_clock(),
      core::RandomSource& random = core::secure_random());
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  std::uint16_t http_port() const;
  std::uint16_t https_port() const;
  std::string http_base() const;   // "http://127.0.0.1:<port>"
  std::string https_base() const;  // "https://localhost:<port>"

  // Closes the listeners and every connection and joins the threads; idempotent.
  void stop();

  SignalService& service();
  // The relays' admission and forwarding; the WebSocket relay is served at /v1/relay,
  // and a TCP relay started with this hub admits the same sessions.
  std::shared_ptr<RelayHub> relay_hub();
  // Envelope text held for open and recently closed sessions.
  std::size_t envelope_bytes() const;

  // Test hooks; both refuse (false / nullopt) unless started with `test_hooks`.
  bool inject_fault(Fault fault);
  std::optional<std::string> dump_state() const;
  // Calls served so far by endpoint pattern (test hooks only; 0 otherwise).
  int calls_to(std::string_view method, std::string_view endpoint) const;

  struct Impl;  // defined in server.cpp

 private:
  SignalServer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::signal_server
