#pragma once
// Transport selection: once per session, right after the handshake, each side exchanges
// its connection candidates over the encrypted channel and leaves the best link it can
// get in the bridge: direct, else relay, else none (server envelopes).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/link/channel.hpp"
#include "relay/candidates.hpp"
#include "relay/path.hpp"

namespace hv::desktop {

using relay::TransportPath;

struct TransportOptions {
  relay::PathOptions path;  // seams that force a transport in tests
  relay::AddressProbe probe = relay::system_route_probe;
  std::chrono::milliseconds bundle_wait{2200};
  std::chrono::milliseconds poll_pause{120};
};

// `channel` must be encrypted. The chosen link is left in the channel's bridge.
// Without a configured relay, the relay is the signalling server's own.
TransportPath select_transport(std::string_view configured_relay_url,
                               const SignalingClient& signaling, SecureChannel& channel,
                               Role own_role, const std::optional<std::string>& relay_ticket,
                               const TransportOptions& options = {});

}  // namespace hv::desktop
