#pragma once
// The slot of a session side's current peer link. Sealed messages go to the link first;
// a link that fails, or that brings nothing for longer than a peer ever stays quiet, is
// removed here and the session carries on over server envelopes.
// Log target "hv_desktop::relaybridge".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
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
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "relay/link.hpp"

namespace hv::desktop {

using relay::Bytes;

// A session's peer talks at least every 2 s (pings and their answers): a link that
// brings nothing for this long carries nothing any more, though it looks open (a relay
// that stopped forwarding).
inline constexpr std::chrono::milliseconds kLinkSilenceLimit{10'000};

// A link that ends without the session's bye may end because the peer told the server the
// session is over (the server then closes a relay at once, also before the bye it held has
// passed): the end is a fault only when the server still holds the session open this long
// after the link ended.
inline constexpr std::chrono::milliseconds kAnnouncedEndWindow{3'000};

class RelayBridge {
 public:
  explicit RelayBridge(const core::Clock& clock = core::system_clock(),
                       std::chrono::milliseconds silence_limit = kLinkSilenceLimit)
      : clock_(clock), silence_limit_(silence_limit) {}

  bool relay_link_active();
  std::shared_ptr<relay::PeerLink> current_relay_link();
  void clear_relay_link();
  // Empties the slot only while it still holds `link`.
  void drop_relay_link_if(const relay::PeerLink* link);
  // Stores a link; false (and the link is dropped) when the lock is poisoned.
  bool install_relay_link(std::shared_ptr<relay::PeerLink> link);
  // A receiver waiting on the current link returns at once, to look at its stop flag
  // and permissions again (see PeerLink::interrupt).
  void interrupt_receivers();
  // The session is ending (its bye was sent or received): the current link may end from
  // now on without that being a fault. A link installed later starts over.
  void expect_end() { end_expected_.store(true); }
  bool end_expected() const { return end_expected_.load(); }

  // Logs the end of `link` (target "hv_desktop::relaybridge"): at once when it was
  // expected (after a bye, or once the link had left the slot); otherwise it waits for the
  // session's watch (`settle_link_end`).
  void report_link_end(const relay::PeerLink* link, std::string_view message,
                       const relay::LinkError& error);
  // The session's watch learned, from a question to the server asked at `asked_at` (this
  // bridge's monotonic time, `now`), whether the session is over. A link end still waiting
  // is logged as expected when it is over, and as a warning when the session was still
  // open `kAnnouncedEndWindow` after the link ended.
  void settle_link_end(bool session_over, std::chrono::steady_clock::time_point asked_at);
  std::chrono::steady_clock::time_point now() const { return clock_.monotonic(); }

  void poison_for_tests() { slot_.poison(); }

  // The current link brought a frame now.
  void heard();
  // Whether the current link has brought nothing since its install or its last frame
  // for the silence limit or longer.
  bool silent();
  std::chrono::milliseconds silence_limit() const { return silence_limit_; }

 private:
  std::int64_t now_ns() const;

  const core::Clock& clock_;
  const std::chrono::milliseconds silence_limit_;
  core::Guarded<std::shared_ptr<relay::PeerLink>> slot_;
  std::atomic<std::int64_t> heard_ns_{0};  // monotonic time of the last frame or install
  std::atomic<bool> end_expected_{false};
  struct UnsettledEnd {
    std::string message;
    std::string error;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex unsettled_mutex_;
  std::optional<UnsettledEnd> unsettled_end_;
};

// True when the current link took the message. A message too large for a data frame
// keeps the link; any other failure removes it.
bool send_with_fallback(RelayBridge& bridge, std::uint64_t seq,
                        std::span<const std::uint8_t> sealed);

// Up to 64 waiting link messages as (sequence number of their data frame, payload).
std::vector<std::pair<std::uint64_t, Bytes>> relay_receive(RelayBridge& bridge);
// Hands up to 64 waiting link frames to `on_frame` one by one, waiting up to `wait` for
// the first; a link whose receiving broke, or that stayed silent too long, is removed. A
// break met after frames is left to the next call, so that the caller has seen them (a bye
// among them makes the break expected). A payload left in its frame goes back to the link
// for reuse after the call.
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
