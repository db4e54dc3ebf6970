#pragma once
// The encrypted session channel: the handshake through the server that agrees the
// session key, "channel-ready", sequence numbers, and sending and receiving sealed
// messages over the current link or as server envelopes. Log target
// "hv_desktop::channel".
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authentication/channel_crypto.hpp"
#include "authentication/records.hpp"
#include "core/guarded.hpp"
#include "desktop/link/relaybridge.hpp"
#include "relay/frames.hpp"

namespace hv::desktop {

using relay::Role;

class SignalingClient;

// "client" for the host, "viewer" for the operator.
std::string_view session_role_text(Role r);
Role peer_of(Role r);

inline constexpr std::string_view kChannelReady = "channel-ready";

// The numbering of one side's messages, shared by the channel and its handles. A number
// is taken and its message handed to the link or the server under one lock, so that
// messages leave in number order and the receiver's rule (drop what is not above the
// highest number taken) never drops a good one.
struct SendSequence {
  std::mutex lock;
  std::uint64_t next = 2;  // guarded by lock; "channel-ready" always carries 1
  Bytes sealed;            // guarded by lock; where each message is sealed, reused
  // Guarded by lock; seals every message of this side.
  authentication::MessageCipher sealer{authentication::MessageCipher::Direction::Seal};
};

struct SecureChannel {
  std::string session_id;
  authentication::EphemeralKeyPair keys;
  std::deque<Bytes> pending;  // messages after the peer's "channel-ready", not yet taken
  std::shared_ptr<SendSequence> sequence = std::make_shared<SendSequence>();
  std::shared_ptr<RelayBridge> bridge;
  std::uint64_t last_received = 0;
  bool offer_posted = false;
  bool ready_sent = false;
  bool peer_ready = false;
  // Operator: the host's channel key was not signed by the host's device key.
  bool peer_key_refused = false;
  std::optional<authentication::Secret32> key;
};

// A new channel; the operator's counts its offer as posted (its key went with the
// redemption).
SecureChannel new_secure_channel(std::string session_id, authentication::EphemeralKeyPair keys,
                                 std::shared_ptr<RelayBridge> bridge, Role own_role);

// Host: posts the offer when given, then runs the handshake step. True only in the call
// in which the channel became encrypted.
bool client_channel_handshake(const SignalingClient& signaling, SecureChannel& channel,
                              std::optional<authentication::HandshakeOffer> offer);
// One handshake step: fetch keys, derive, post "channel-ready", look for the peer's.
// With `host_public_key_hex` (operator) the host's key is used only when the server also
// hands over the host's offer of it, signed by that device key for this session;
// otherwise `peer_key_refused` is set and no key is derived.
bool channel_handshake(const SignalingClient& signaling, SecureChannel& channel, Role own_role,
                       std::optional<std::string_view> host_public_key_hex = std::nullopt);

bool post_signaling_envelope(const SignalingClient& signaling, std::string_view session_id,
                             Role sender, const authentication::Envelope& envelope);
// The peer's opened messages: first those held back by the handshake, then the server's.
std::vector<Bytes> fetch_envelopes(const SignalingClient& signaling, SecureChannel& channel,
                                   Role peer_role);

bool channel_send(const SignalingClient& signaling, SecureChannel& channel, Role own_role,
                  std::span<const std::uint8_t> message);

// A thread's view of an encrypted channel; shared by the session threads of one side.
struct ChannelHandle {
  std::string session_id;
  std::shared_ptr<SendSequence> sequence;
  std::shared_ptr<RelayBridge> bridge;
  authentication::Secret32 key;
  core::Guarded<std::optional<std::chrono::steady_clock::time_point>> last_poll;
  // Opens the peer's link messages, one at a time.
  core::Guarded<authentication::MessageCipher> opener{
      authentication::MessageCipher(authentication::MessageCipher::Direction::Open)};
};
// Nothing (null) when the channel has no key yet.
std::shared_ptr<ChannelHandle> channel_handle(const SecureChannel& channel);

bool channel_handle_send(ChannelHandle& handle, const SignalingClient& signaling, Role own_role,
                         std::span<const std::uint8_t> message);
// The same, answering the sequence number the message went out under (what the peer
// acknowledges), or none when it was not sent.
std::optional<std::uint64_t> channel_handle_send_numbered(ChannelHandle& handle,
                                                          const SignalingClient& signaling,
                                                          Role own_role,
                                                          std::span<const std::uint8_t> message);
// Messages above `after`: from the link first; from the server when the link had none
// (at most once a second while a link is up).
std::vector<std::pair<std::uint64_t, Bytes>> channel_receive(ChannelHandle& handle,
                                                             const SignalingClient& signaling,
                                                             Role peer_role, std::uint64_t after);
// The same without copying or allocating per message: each message is shown to
// `on_message` where it was opened (the view is valid only during the call; the buffer
// then goes back to the link). Waits up to `wait` for the link's first message. Returns
// the highest number shown, or `after` when none was.
using ChannelMessageVisitor =
    std::function<void(std::uint64_t seq, std::span<const std::uint8_t> message)>;
std::uint64_t channel_receive_each(ChannelHandle& handle, const SignalingClient& signaling,
                                   Role peer_role, std::uint64_t after,
                                   std::chrono::microseconds wait,
                                   const ChannelMessageVisitor& on_message);

}  // namespace hv::desktop
