/*
 * Picks the path a session's messages take and leaves the resulting link in the channel's bridge.
 * Any earlier link is cleared first, then the local candidates are gathered and sent to the peer,
 * and the peer's own are polled for until a deadline. The listener opened while gathering goes,
 * with both sides' data, to the path set-up, which yields a link and the name of its path. When no
 * link comes out, the result is SignalingHttp and nothing is installed.
 */
#include "desktop/link/transport.hpp"

#include <openssl/ssl.h>

#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/signaling/signal.hpp"
#include "networking/tls.hpp"
#include "relay/addresses.hpp"

namespace hv::desktop {
namespace {

constexpr std::string_view kTarget = "hv_desktop::relaybridge";

// The shared TLS client configuration for "wss://" relays: system roots plus its anchors.
relay::TlsContextSetup shared_tls_setup() {
  // The callback owns its copy of the configuration handle, so it can run after this function has
  // returned. An empty result means success, a string is the error.
  return [config = networking::shared_tls_config()](ssl_ctx_st* ctx) -> std::optional<std::string> {
    SSL_CTX_set_default_verify_paths(ctx);
    if (!config || !config->apply_to(ctx)) return std::string("TLS yapılandırması uygulanamadı");
    return std::nullopt;
  };
}

// Waits for the peer's bundle; every other message fetched meanwhile is dropped.
std::vector<relay::PeerCandidate> wait_for_peer_bundle(const SignalingClient& signaling,
                                                       SecureChannel& channel, Role own_role,
                                                       const TransportOptions& options) {
  const std::string_view peer_role = session_role_text(peer_of(own_role));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Checked before each fetch, so a fetch or pause under way may overrun the limit. With the
    // defaults and instant fetches, rounds start at 0, 120, ... 2160 ms, and the check at 2280 ms
    // gives up.
    if (std::chrono::steady_clock::now() - start >= options.bundle_wait) return {};
    for (const auto& m : fetch_envelopes(signaling, channel, peer_of(own_role))) {
      auto bundle = relay::decode_candidate_bundle(m);
      // The role inside the bundle must match too. A peer bundle without candidates ends the wait
      // and looks the same to the caller as a timeout.
      if (bundle && bundle->role == peer_role) return std::move(bundle->candidates);
    }
    std::this_thread::sleep_for(options.poll_pause);
  }
}

}  // namespace

TransportPath select_transport(std::string_view configured_relay_url,
                               const SignalingClient& signaling, SecureChannel& channel,
                               Role own_role, const std::optional<std::string>& relay_ticket,
                               const TransportOptions& options) {
  RelayBridge& bridge = *channel.bridge;
  bridge.clear_relay_link();
  const std::string session_id = channel.session_id;

  const std::string_view configured = core::utf8_trim(configured_relay_url);
  // May end up empty when neither source gives an address; it is still passed on to the path
  // set-up.
  const std::string relay_address =
      !configured.empty() ? std::string(configured)
                          : relay::ws_relay_url(signaling.server().base()).value_or("");

  // A copy, since the options are const; a TLS set-up given by the caller is kept.
  relay::PathOptions path_options = options.path;
  if (!path_options.tls) path_options.tls = shared_tls_setup();

  auto local = relay::build_candidate_bundle(session_id, own_role, options.probe);
  if (!local) {
    // Without local candidates nothing is sent to the peer or awaited from it. The path set-up
    // still takes a listener, so it gets one on loopback, on a port the system picks, and an empty
    // peer list.
    core::log_warn(kTarget, "aday toplanamadı; doğrudan relay", {{"error", local.error()}});
    auto listener = relay::listen_tcp("127.0.0.1:0");
    if (!listener) return TransportPath::SignalingHttp;
    (void)relay::set_nonblocking(*listener, true);
    auto established = relay::establish_path(std::move(*listener), relay_address, session_id,
                                             own_role, {}, relay_ticket, path_options);
    if (!established) return TransportPath::SignalingHttp;
    bridge.install_relay_link(established->link);
    return established->path;
  }

  (void)channel_send(signaling, channel, own_role, relay::encode_candidate_bundle(local->bundle));
  // An empty list is no failure: the set-up below still runs with the relay address.
  const auto peer = wait_for_peer_bundle(signaling, channel, own_role, options);
  core::log_info(kTarget, "P2P adayları hazır",
                 {{"local", local->bundle.candidates.size()}, {"remote", peer.size()}});

  auto established = relay::establish_path(std::move(local->listener), relay_address, session_id,
                                           own_role, peer, relay_ticket, path_options);
  if (!established) {
    core::log_warn(kTarget, "P2P ve relay başarısız; signaling HTTP zarfları",
                   {{"error", established.error()}});
    return TransportPath::SignalingHttp;
  }
  bridge.install_relay_link(established->link);
  core::log_info(kTarget, "taşıma yolu seçildi",
                 {{"path", relay::transport_path_name(established->path)}});
  return established->path;
}

}  // namespace hv::desktop
