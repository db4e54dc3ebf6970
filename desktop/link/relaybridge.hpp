#pragma once
// The slot of a session side's current peer link. Sealed messages go to the link first;
// a link that fails is removed here and the session carries on over server envelopes.
// Log target "hv_desktop::relaybridge".
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authentication/channel_crypto.hpp"
#include "core/guarded.hpp"
#include "relay/link.hpp"

namespace hv::desktop {

using relay::Bytes;

class RelayBridge {
 public:
  bool relay_link_active();
  std::shared_ptr<relay::PeerLink> current_relay_link();
  void clear_relay_link();
  // Empties the slot only while it still holds `link`.
  void drop_relay_link_if(const relay::PeerLink* link);
  // Stores a link; false (and the link is dropped) when the lock is poisoned.
  bool install_relay_link(std::shared_ptr<relay::PeerLink> link);

  void poison_for_tests() { slot_.poison(); }

 private:
  core::Guarded<std::shared_ptr<relay::PeerLink>> slot_;
};

// True when the current link took the message. A message too large for a data frame
// keeps the link; any other failure removes it.
bool send_with_fallback(RelayBridge& bridge, std::uint64_t seq,
                        std::span<const std::uint8_t> sealed);

// Up to 64 waiting link messages as (sequence number of their data frame, payload).
std::vector<std::pair<std::uint64_t, Bytes>> relay_receive(RelayBridge& bridge);
// Hands up to 64 waiting link frames to `on_frame` one by one, waiting up to `wait` for
// the first; a link whose receiving broke is removed. A payload left in its frame goes
// back to the link for reuse after the call.
void relay_receive_each(RelayBridge& bridge, std::chrono::microseconds wait,
                        const std::function<void(relay::Data&)>& on_frame);

// A link message opened, with the sequence number its seal authenticates.
struct OpenedLinkMessage {
  std::uint64_t seq = 0;
  Bytes plaintext;
};

// A link message opened where it arrived: `plaintext` views the payload's own buffer.
struct OpenedInPlace {
  std::uint64_t seq = 0;
  std::span<const std::uint8_t> plaintext;
};
// As open_relay_message, without copying a sealed payload: it is opened inside `payload`.
// A payload that may be a JSON envelope is opened from a copy first, so that a failed
// sealed reading never spoils the envelope reading; an envelope's plaintext then
// replaces `payload`. `opener` is the channel's own opening cipher, kept from message to
// message.
std::expected<OpenedInPlace, std::string> open_relay_message_in_place(
    authentication::MessageCipher& opener, std::span<const std::uint8_t> key,
    std::string_view session_id, std::string_view peer_role, std::uint64_t seq, Bytes& payload);

// Opens a link message as sealed bytes numbered `seq` (the data frame's number), or else
// as a JSON envelope (first byte '{'), which opens with its own sequence number. Replay
// checks must use the returned number: a carrier chooses the frame's number freely.
std::expected<OpenedLinkMessage, std::string> open_relay_message(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view peer_role,
    std::uint64_t seq, std::span<const std::uint8_t> payload);

}  // namespace hv::desktop
