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

class WsLink {
 public:
  struct Shared;
  explicit WsLink(std::shared_ptr<Shared> shared, Role role);
  // Closes the outgoing queue (the session then closes the WebSocket and ends) and the
  // incoming queue.
  ~WsLink();
  WsLink(const WsLink&) = delete;
  WsLink& operator=(const WsLink&) = delete;

  Role role() const { return role_; }
  Shared& shared() { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  Role role_;
};

// Joins the relay at `url` ("ws://" or "wss://"); logs "ws relay bağlantısı kurulamadı"
// with the reason when the session reports a failure.
std::expected<std::unique_ptr<WsLink>, RelayError> ws_relay_connect(
    std::string_view url, std::string_view session_id, Role own_role, std::string_view ticket,
    const TlsContextSetup& tls, WsTimeouts timeouts = {});
// Queues one data frame; waits while two frames are waiting.
std::expected<void, RelayError> ws_relay_send(WsLink& link, std::uint64_t seq,
                                              std::span<const std::uint8_t> payload);
// One received data frame, nothing when none waits; never waits.
std::expected<std::optional<Data>, RelayError> ws_relay_recv(WsLink& link);

}  // namespace hv::relay
