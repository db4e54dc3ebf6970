#pragma once
// The established peer link of a session and the two operations over it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "relay/errors.hpp"
#include "relay/frames.hpp"
#include "relay/tcp_link.hpp"
#include "relay/ws_link.hpp"

namespace hv::relay {

class RelayLink {
 public:
  enum class Kind : std::uint8_t { Direct, RelayTcp, RelayWs };

  static RelayLink direct(std::unique_ptr<TcpLink> l) { return {Kind::Direct, std::move(l), {}}; }
  static RelayLink relay_tcp(std::unique_ptr<TcpLink> l) {
    return {Kind::RelayTcp, std::move(l), {}};
  }
  static RelayLink relay_ws(std::unique_ptr<WsLink> l) { return {Kind::RelayWs, {}, std::move(l)}; }

  Kind kind() const { return kind_; }
  TcpLink* tcp() const { return tcp_.get(); }
  WsLink* ws() const { return ws_.get(); }

 private:
  RelayLink(Kind k, std::unique_ptr<TcpLink> t, std::unique_ptr<WsLink> w)
      : kind_(k), tcp_(std::move(t)), ws_(std::move(w)) {}
  Kind kind_;
  std::unique_ptr<TcpLink> tcp_;
  std::unique_ptr<WsLink> ws_;
};

std::string_view link_kind_name(RelayLink::Kind k);  // "Direct", "RelayTcp", "RelayWs"

// Sends one sealed payload as a data frame from the own role. Safe from several threads.
std::expected<void, LinkError> link_send(RelayLink& link, std::uint64_t seq,
                                         std::span<const std::uint8_t> payload);
// One received data frame, nothing when none waits; never waits.
std::expected<std::optional<Data>, LinkError> link_recv(RelayLink& link);

}  // namespace hv::relay
