#pragma once
// The host's and the operator's channel handles of one session over a real direct link
// on loopback, sharing one key; no server answers, so nothing falls back to envelopes.
#include <memory>
#include <string>

#include "authentication/channel_crypto.hpp"
#include "desktop/link/channel.hpp"
#include "desktop/signaling/signal.hpp"
#include "testing/link_pair.hpp"

namespace hv::desktop::testing {

struct ChannelPair {
  LinkPair link;
  std::shared_ptr<ChannelHandle> host;
  std::shared_ptr<ChannelHandle> viewer;
  std::shared_ptr<const SignalingClient> signaling =
      std::make_shared<SignalingClient>("http://127.0.0.1:9");
};

inline std::shared_ptr<ChannelHandle> handle_on(const std::string& session_id,
                                                std::shared_ptr<relay::PeerLink> link,
                                                const authentication::Secret32& key) {
  auto h = std::make_shared<ChannelHandle>();
  h->session_id = session_id;
  h->sequence = std::make_shared<SendSequence>();
  h->bridge = std::make_shared<RelayBridge>();
  if (link) h->bridge->install_relay_link(std::move(link));
  h->key = key;
  return h;
}

inline ChannelPair channel_pair(const std::string& session_id) {
  ChannelPair s;
  s.link = direct_pair(session_id);
  const auto key = authentication::generate_ephemeral_keypair().secret;
  s.host = handle_on(session_id, s.link.host, key);
  s.viewer = handle_on(session_id, s.link.viewer, key);
  return s;
}

}  // namespace hv::desktop::testing
