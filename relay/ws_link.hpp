#pragma once
// The WebSocket relay link: one thread `hv-relay-ws` runs the WebSocket session (connect,
// join, ack, then data both ways and pings); plain threads send and receive through two
// bounded queues. Frames travel one per binary message, without a length prefix.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/errors.hpp"
#include "relay/frames.hpp"
#include "relay/link.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace hv::relay {

// Prepares the TLS context of a "wss://" connection (trust store, verification);
// returns an error text on failure.
using TlsContextSetup = std::function<std::optional<std::string>(ssl_ctx_st*)>;

struct WsTimeouts {
  std::chrono::milliseconds connect{10'000};  // TCP, TLS and WebSocket handshakes
  std::chrono::milliseconds ack{10'000};      // after the join was sent
  std::chrono::milliseconds startup{15'000};  // ws_relay_connect's whole wait
  std::chrono::milliseconds ping{20'000};
};

class WsLink final : public PeerLink {
 public:
  // The queues and the session's signals, shared with the session thread.
  struct Shared;
  explicit WsLink(std::shared_ptr<Shared> shared, Role role);
  // Closes the link and gives the session a moment to send its close message; the
  // session thread is not joined.
  ~WsLink() override;

  Kind kind() const override { return Kind::RelayWs; }
  // Queues one data frame; waits while two frames are waiting.
  std::expected<void, LinkError> send(std::uint64_t seq,
                                      std::span<const std::uint8_t> payload) override;
  // Waits until the session has written every queued frame.
  bool flush(std::chrono::milliseconds limit) override;
  std::expected<std::optional<Data>, LinkError> try_recv() override;
  std::expected<std::optional<Data>, LinkError> recv_for(std::chrono::microseconds wait) override;
  void recycle(Bytes payload) override;
  void interrupt() override;
  // Closes the outgoing queue (the session then closes the WebSocket and ends) and the
  // incoming queue.
  void close() override;

 private:
  std::shared_ptr<Shared> shared_;
  Role role_;
};

// Joins the relay at `url` ("ws://" or "wss://"); logs "ws relay bağlantısı kurulamadı"
// with the reason when the session reports a failure.
std::expected<std::unique_ptr<WsLink>, LinkError> ws_relay_connect(
    std::string_view url, std::string_view session_id, Role own_role, std::string_view ticket,
    const TlsContextSetup& tls, WsTimeouts timeouts = {});

// The Host header of the upgrade to `url`: an IPv6 address in brackets, the scheme's
// default port left out; nothing for an address that is not "ws://" or "wss://".
std::optional<std::string> ws_upgrade_host(std::string_view url);

}  // namespace hv::relay
