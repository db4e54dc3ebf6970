/*
 * Sets up the link between the peers by trying the direct way first and the relay only when that
 * fails. The relay's address and ticket are looked at after the direct attempt, so faults in them
 * do not stop a direct link. The address then decides between a WebSocket and a TCP relay.
 */
#include "relay/path.hpp"

#include "core/log.hpp"
#include "relay/addresses.hpp"

namespace hv::relay {
namespace {
constexpr std::string_view kTarget = "hv_relay::path";
}

std::string_view transport_path_name(TransportPath p) {
  switch (p) {
    case TransportPath::Direct:
      return "Direct";
    case TransportPath::Relay:
      return "Relay";
    case TransportPath::SignalingHttp:
      return "SignalingHttp";
  }
  return "?";
}

std::expected<EstablishedPath, std::string> establish_path(
    Socket listener, std::string_view relay_address, std::string_view session_id, Role own_role,
    const std::vector<PeerCandidate>& peer, const std::optional<std::string>& ticket,
    const PathOptions& options) {
  const auto remote = static_cast<std::uint64_t>(peer.size());
  {
    // With the direct way switched off, a ready-made failure stands in, so both cases share the
    // code below.
    auto direct = options.try_direct
                      ? try_p2p(listener, peer, own_role, session_id, options.direct_budget)
                      : std::unexpected(LinkError::p2p_failed());
    // try_p2p borrows the listener, so it can close only now; the relay attempts do not use it.
    listener.close();
    if (direct) {
      core::log_info(kTarget, "P2P bağlantısı kuruldu", {{"kind", "direct"}, {"remote", remote}});
      return EstablishedPath{std::move(*direct), TransportPath::Direct};
    }
    core::log_info(kTarget, "P2P başarısız; relay deneniyor",
                   {{"error", direct.error().text()}, {"remote", remote}});
  }

  auto address = normalize_relay_url(relay_address);
  if (!address) return std::unexpected(address.error());
  // Checked before try_relay, so a missing or empty ticket is reported as such even with the relay
  // switched off.
  if (!ticket || ticket->empty()) return std::unexpected(std::string(kNoTicket));
  if (!options.try_relay) return std::unexpected(std::string(kRelayFailed));

  if (is_ws_relay_url(*address)) {
    auto ws =
        ws_relay_connect(*address, session_id, own_role, *ticket, options.tls, options.ws_relay);
    if (!ws) return std::unexpected(std::string(kWsRelayFailed));
    core::log_info(kTarget, "ws relay bağlandı", {{"url", *address}, {"kind", "relay"}});
    return EstablishedPath{std::move(*ws), TransportPath::Relay};
  }
  auto host_port = parse_tcp_relay_addr(*address);
  if (!host_port) return std::unexpected(std::string(kBadRelayAddress));
  auto tcp = connect_tcp_relay(*host_port, session_id, own_role, *ticket, options.tcp_relay);
  if (!tcp) return std::unexpected(std::string(kRelayFailed));
  core::log_info(kTarget, "relay fallback bağlandı", {{"host", *address}, {"kind", "relay"}});
  return EstablishedPath{std::move(*tcp), TransportPath::Relay};
}

}  // namespace hv::relay
