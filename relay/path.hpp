#pragma once
// The path between the peers: the direct attempt first, then the session's relay
// (WebSocket or TCP). Log target "hv_relay::path".
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/candidates.hpp"
#include "relay/link.hpp"
#include "relay/tcp_link.hpp"
#include "relay/ws_link.hpp"

namespace hv::relay {

enum class TransportPath : std::uint8_t { Direct = 0, Relay = 1, SignalingHttp = 2 };
std::string_view transport_path_name(TransportPath p);  // "Direct", "Relay", "SignalingHttp"

// How the path is tried. The defaults are the program's; tests narrow them to force a
// transport (on one machine the direct attempt always succeeds).
struct PathOptions {
  bool try_direct = true;
  bool try_relay = true;
  std::chrono::milliseconds direct_budget{2500};
  TcpRelayTimeouts tcp_relay;
  WsTimeouts ws_relay;
  TlsContextSetup tls;  // for "wss://" relays; empty: the system's roots
};

struct EstablishedPath {
  std::shared_ptr<PeerLink> link;
  TransportPath path = TransportPath::Direct;
};

inline constexpr std::string_view kNoTicket = "relay bileti yok";
inline constexpr std::string_view kWsRelayFailed = "ws relay bağlantısı başarısız";
inline constexpr std::string_view kBadRelayAddress = "relay adresi geçersiz";
inline constexpr std::string_view kRelayFailed = "relay bağlantısı başarısız";

// Takes the listener (closed when the direct attempt is over) and returns the link with
// its path, or one of the fixed error texts.
std::expected<EstablishedPath, std::string> establish_path(
    Socket listener, std::string_view relay_address, std::string_view session_id, Role own_role,
    const std::vector<PeerCandidate>& peer, const std::optional<std::string>& ticket,
    const PathOptions& options = {});

}  // namespace hv::relay
