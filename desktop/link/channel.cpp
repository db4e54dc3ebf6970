/*
 * Agrees a session key with the peer through the server, then exchanges numbered, sealed messages
 * over the bridge's link or, failing that, as server envelopes. The handshake is a step to be
 * repeated: the state kept in SecureChannel lets a later call resume where an earlier one stopped.
 * Once a key exists, channel_handle gives threads their own copy of it, while the send sequence
 * and the bridge stay shared. Sends from the channel and its handles meet in send_sealed, which
 * draws from one counter. Handle receives meet in receive_messages, where the caller keeps the
 * highest number taken and passes it back as `after`.
 */
#include "desktop/link/channel.hpp"

#include <cstring>

#include "authentication/signed_text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "desktop/signaling/server_endpoint.hpp"
#include "desktop/signaling/signal.hpp"
#include "desktop/signaling/signal_records.hpp"
#include "networking/http.hpp"

namespace hv::desktop {
namespace {

namespace auth = authentication;
using core::JsonValue;
using steady = std::chrono::steady_clock;

constexpr std::string_view kTarget = "hv_desktop::channel";

// A view, not a copy: the text must outlive the returned span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Inserts the id unescaped, so callers check it with is_url_id first. Id "ab12" with tail
// "/envelopes" gives "/v1/sessions/ab12/envelopes".
std::string session_path(std::string_view session_id, std::string_view tail) {
  return "/v1/sessions/" + std::string(session_id) + std::string(tail);
}

// The result is tested before its status because a failed request has no status to read. 399 still
// counts as success, 400 does not.
bool success(const networking::HttpResult& r) { return r && r->status < 400; }

// The side whose relay ticket vouches for a role's calls: the host is the client role.
SessionSide side_of(Role r) {
  return r == Role::Client ? SessionSide::Host : SessionSide::Operator;
}

// The body of a GET of one of the session's paths, sent with the ticket of `reader`'s
// side; nothing for a failed request or an error status.
std::optional<std::string> get_body(const SignalingClient& signaling, std::string_view session_id,
                                    Role reader, const std::string& path,
                                    std::size_t max_reply_bytes = kRecordReplyCap) {
  auto r = signaling.server().get(path, max_reply_bytes,
                                  signaling.session_auth(session_id, side_of(reader)));
  if (!success(r)) return std::nullopt;
  return std::move(r->body);
}

// The peer's envelopes above `after`, in the server's order.
std::optional<std::vector<auth::Envelope>> get_envelopes(const SignalingClient& signaling,
                                                         std::string_view session_id,
                                                         Role peer_role, std::uint64_t after) {
  // Identifiers from the server go into the path only in their expected form.
  if (!is_url_id(session_id)) return std::nullopt;
  // The ticket is the reader's and the direction is the writer's, so the two name opposite roles:
  // for peer_role Viewer the request carries the host side's ticket and asks for direction=viewer.
  auto body = get_body(signaling, session_id, peer_of(peer_role),
                       session_path(session_id, "/envelopes") +
                           "?direction=" + std::string(session_role_text(peer_role)) +
                           "&after=" + std::to_string(after),
                       kEnvelopeListReplyCap);
  if (!body) return std::nullopt;
  auto parsed = core::parse_record<EnvelopeList>(*body);
  // An unreadable list is reported like a failed request. The caller's highest number does not
  // move, so its next call asks for the same range again.
  if (!parsed) return std::nullopt;
  std::vector<auth::Envelope> list;
  list.reserve(parsed->envelopes.size());
  for (auto& e : parsed->envelopes) list.push_back(std::move(e));
  return list;
}

// Numbers, seals and hands over one message under the sequence lock; the number it went
// out under. The message is sealed into the sequence's buffer, which only grows, so that
// sending allocates nothing.
std::optional<std::uint64_t> send_sealed(const SignalingClient& signaling,
                                         std::string_view session_id,
                                         std::span<const std::uint8_t> key, SendSequence& sequence,
                                         RelayBridge& bridge, Role own_role,
                                         std::span<const std::uint8_t> message) {
  // Held until the link or the server has answered, because `sealed` below views the shared
  // buffer: another sender would overwrite bytes still being sent. A slow post therefore delays
  // this side's other senders.
  std::lock_guard lock(sequence.lock);
  // The number is spent before anything can fail, so no two messages are sealed under the same
  // one. Failures leave gaps, which the receiver accepts: if 5 is refused as too large, the next
  // message leaves as 6 and still passes a receiver whose highest is 4.
  const std::uint64_t seq = sequence.next++;
  if (message.size() > auth::kMaxPlaintext) return std::nullopt;
  const std::size_t size = message.size() + auth::kSealOverhead;
  if (sequence.sealed.size() < size) sequence.sealed.resize(size);
  // The buffer may be longer than this message needs. After one sealed to 1000 bytes, a message
  // needing 200 must use only the first 200, or old bytes would be sent behind it.
  const auto sealed = std::span(sequence.sealed).first(size);
  if (!sequence.sealer.seal_into(key, session_id, session_role_text(own_role), seq, message,
                                 sealed)) {
    return std::nullopt;
  }
  // On fallback the same sealed bytes go into the envelope under the same number. Should the peer
  // get both copies, it drops the second as a replay.
  if (send_with_fallback(bridge, seq, sealed)) return seq;
  auto envelope = auth::envelope_from_sealed(seq, sealed);
  if (!envelope || !post_signaling_envelope(signaling, session_id, own_role, *envelope)) {
    return std::nullopt;
  }
  return seq;
}

// Whether the host's signed offer names exactly this session and channel key.
bool offer_vouches_for(const std::optional<auth::HandshakeOffer>& offer,
                       std::string_view session_id, std::string_view channel_key_hex,
                       std::string_view host_public_key_hex) {
  // The signature alone is not enough: an offer properly signed for another session, or for
  // another channel key, must fail too. The comparisons are textual, so hex in a different letter
  // case does not match.
  return offer && offer->session_id == session_id &&
         offer->ephemeral_public_hex == channel_key_hex &&
         auth::verify_handshake_offer(*offer, host_public_key_hex);
}

}  // namespace

// These texts go into the server requests and into sealing and opening, so both ends must use the
// same ones. Changing one makes the other side's opens fail.
std::string_view session_role_text(Role r) { return r == Role::Client ? "client" : "viewer"; }
Role peer_of(Role r) { return r == Role::Client ? Role::Viewer : Role::Client; }

SecureChannel new_secure_channel(std::string session_id, auth::EphemeralKeyPair keys,
                                 std::shared_ptr<RelayBridge> bridge, Role own_role) {
  SecureChannel c;
  c.session_id = std::move(session_id);
  c.keys = std::move(keys);
  c.bridge = std::move(bridge);
  c.offer_posted = own_role == Role::Viewer;
  return c;
}

bool client_channel_handshake(const SignalingClient& signaling, SecureChannel& channel,
                              std::optional<auth::HandshakeOffer> offer) {
  // A ready channel must not run another step: it would fetch ordinary messages and discard them
  // while looking for a second marker.
  if (channel.peer_ready) return false;
  if (offer && is_url_id(channel.session_id)) {
    auto r = signaling.server().post_json(
        session_path(channel.session_id, "/handshake"), auth::write_handshake_offer(*offer),
        signaling.session_auth(channel.session_id, SessionSide::Host));
    // Set on success and never taken back, so a caller can pass the offer until it is accepted,
    // then call with none to go on polling. A failed repeat does not undo an earlier success.
    if (success(r)) channel.offer_posted = true;
  }
  if (!channel.offer_posted) return false;
  return channel_handshake(signaling, channel, Role::Client);
}

bool channel_handshake(const SignalingClient& signaling, SecureChannel& channel, Role own_role,
                       std::optional<std::string_view> host_public_key_hex) {
  if (!is_url_id(channel.session_id)) return false;
  // Asked on every step, even when the key is already derived. A failure ends this step but keeps
  // the progress recorded in the channel.
  auto body = get_body(signaling, channel.session_id, own_role,
                       session_path(channel.session_id, "/handshake"));
  if (!body) return false;
  auto keys = core::parse_record<HandshakeBody>(*body);
  if (!keys) return false;

  // Derived once and then kept: later replies from the server cannot replace a key already in use.
  if (!channel.key) {
    const auto& peer_key =
        own_role == Role::Client ? keys->viewer_public_hex : keys->client_public_hex;
    // The peer has not published its key yet, which is the normal waiting case.
    if (!peer_key) return false;
    if (host_public_key_hex && !offer_vouches_for(keys->client_offer, channel.session_id, *peer_key,
                                                  *host_public_key_hex)) {
      // Refused and not yet available both return false; this flag lets the caller tell them
      // apart.
      channel.peer_key_refused = true;
      core::log_warn("security", "host channel key refused: not signed by the host device");
      return false;
    }
    // The session id is an input to the derivation, so both sides must hold exactly the same id
    // text to reach the same key.
    auto derived = auth::derive_session_key(channel.keys, *peer_key, as_bytes(channel.session_id));
    if (!derived) return false;
    channel.key = std::move(*derived);
  }

  if (!channel.ready_sent) {
    // Sealed outside the send sequence, which starts at 2, and posted straight to the server
    // because the peer's handshake looks only there. A repeated post carries 1 again, so a peer
    // that already took the first copy drops it.
    auto env = auth::seal_envelope(channel.key->bytes(), channel.session_id,
                                   session_role_text(own_role), 1, as_bytes(kChannelReady));
    if (env && post_signaling_envelope(signaling, channel.session_id, own_role, *env))
      channel.ready_sent = true;
  }

  bool marker = false;
  // The fetch has already moved last_received past everything it returns, so messages behind the
  // marker must be kept here or they would be lost. With marker 1 followed by 2 and 3, both go to
  // `pending` and last_received is 3. Messages ahead of the marker are discarded.
  for (auto& m : fetch_envelopes(signaling, channel, peer_of(own_role))) {
    if (marker)
      channel.pending.push_back(std::move(m));
    else if (std::string_view(reinterpret_cast<const char*>(m.data()), m.size()) == kChannelReady)
      marker = true;
  }
  if (!marker) return false;
  channel.peer_ready = true;
  core::log_info(kTarget, "encrypted channel ready; screen, mouse and keyboard may start");
  return true;
}

bool post_signaling_envelope(const SignalingClient& signaling, std::string_view session_id,
                             Role sender, const auth::Envelope& envelope) {
  if (!is_url_id(session_id)) return false;
  // The direction must name the role the envelope was sealed under, since the receiver opens it
  // with the role it asked for.
  const std::string body =
      core::write_json(JsonValue::object()
                           .set("direction", JsonValue::string(session_role_text(sender)))
                           .set("seq", JsonValue::number(envelope.seq))
                           .set("nonceHex", JsonValue::string(envelope.nonce_hex))
                           .set("ciphertextHex", JsonValue::string(envelope.ciphertext_hex)),
                       core::JsonLayout::Compact, core::JsonKeyOrder::Sorted);
  return success(signaling.server().post_json(session_path(session_id, "/envelopes"), body,
                                              signaling.session_auth(session_id, side_of(sender))));
}

std::vector<Bytes> fetch_envelopes(const SignalingClient& signaling, SecureChannel& channel,
                                   Role peer_role) {
  std::vector<Bytes> out;
  if (!channel.key) return out;
  // Held messages come first because their numbers are lower than those still to be fetched. They
  // are returned even when the request below fails.
  for (auto& m : channel.pending) out.push_back(std::move(m));
  channel.pending.clear();
  auto list = get_envelopes(signaling, channel.session_id, peer_role, channel.last_received);
  if (!list) return out;
  for (const auto& e : *list) {
    // A number at or below the highest one taken is a replay, whatever the server says.
    if (e.seq <= channel.last_received) continue;
    auto opened = auth::open_envelope(channel.key->bytes(), channel.session_id,
                                      session_role_text(peer_role), e);
    // An envelope that does not open leaves last_received alone. Otherwise a bogus number 900
    // would cause the genuine 5 after it to be dropped.
    if (!opened) continue;
    out.push_back(std::move(*opened));
    channel.last_received = e.seq;
  }
  return out;
}

bool channel_send(const SignalingClient& signaling, SecureChannel& channel, Role own_role,
                  std::span<const std::uint8_t> message) {
  // Only the key is checked, not peer_ready: a caller that needs a ready peer must wait for the
  // handshake to report it.
  if (!channel.key) return false;
  return send_sealed(signaling, channel.session_id, channel.key->bytes(), *channel.sequence,
                     *channel.bridge, own_role, message)
      .has_value();
}

// The poll time and the opening cipher start fresh in each handle, so the once-a-second limit
// applies per handle. Received numbers are not carried over: the caller supplies `after`.
std::shared_ptr<ChannelHandle> channel_handle(const SecureChannel& channel) {
  if (!channel.key) return nullptr;
  auto h = std::make_shared<ChannelHandle>();
  h->session_id = channel.session_id;
  h->sequence = channel.sequence;
  h->bridge = channel.bridge;
  h->key = *channel.key;
  return h;
}

std::optional<std::uint64_t> channel_handle_send_numbered(ChannelHandle& handle,
                                                          const SignalingClient& signaling,
                                                          Role own_role,
                                                          std::span<const std::uint8_t> message) {
  return send_sealed(signaling, handle.session_id, handle.key.bytes(), *handle.sequence,
                     *handle.bridge, own_role, message);
}

bool channel_handle_send(ChannelHandle& handle, const SignalingClient& signaling, Role own_role,
                         std::span<const std::uint8_t> message) {
  return channel_handle_send_numbered(handle, signaling, own_role, message).has_value();
}

namespace {

// The peer's messages above `after`, each given to `sink(seq, buffer, plaintext)` where
// `plaintext` views `buffer`: from the link first (waiting up to `wait` for it); from the
// server when the link had none (at most once a second while a link is up). Returns the
// highest number handed over, or `after`.
template <class Sink>
std::uint64_t receive_messages(ChannelHandle& handle, const SignalingClient& signaling,
                               Role peer_role, std::uint64_t after, std::chrono::microseconds wait,
                               const Sink& sink) {
  struct Walk {
    ChannelHandle& handle;
    std::string_view peer;
    std::uint64_t highest;
    const Sink& sink;
  } walk{handle, session_role_text(peer_role), after, sink};
  // Runs the callback before returning, so capturing the local `walk` by reference is sound.
  // Frames that fail to open are skipped without ending the batch.
  relay_receive_each(*handle.bridge, wait, [&walk](relay::Data& frame) {
    // The opener's lock is released before the message is shown.
    auto opened = [&walk, &frame]() -> std::optional<OpenedInPlace> {
      // A lock that cannot be had counts as a message that did not open. Releasing it before the
      // sink runs keeps a slow sink from blocking other threads that open messages through this
      // handle.
      auto opener = walk.handle.opener.lock();
      if (!opener) return std::nullopt;
      auto r =
          open_relay_message_in_place(**opener, walk.handle.key.bytes(), walk.handle.session_id,
                                      walk.peer, frame.seq, frame.payload);
      if (!r) return std::nullopt;
      return *r;
    }();
    // Replays are judged by the sealed number, never by the carrier's frame number.
    if (!opened || opened->seq <= walk.highest) return;
    // With `after` 10 and sealed numbers 11, 11, 13, 12, the sink gets 11 and 13: the second 11 is
    // a repeat, and 12 is below 13 by then.
    walk.highest = opened->seq;
    walk.sink(opened->seq, frame.payload, opened->plaintext);
  });
  // Only accepted messages raise `highest`, so a batch made up of replays or unopenable frames
  // still goes on to the server.
  if (walk.highest != after) return walk.highest;

  // Checked after receiving, since that may just have removed a broken or silent link. The server
  // is then asked at once, without the limit.
  if (handle.bridge->relay_link_active()) {
    if (auto l = handle.last_poll.lock()) {
      const auto now = steady::now();
      // Empty before the first poll, which therefore goes ahead. The time is stored before the
      // request, so failed polls count too: after one at 10.0 s, a call at 10.4 s returns `after`
      // and one at 11.0 s asks again. The lock ends with this block and is not held during the
      // request.
      if (**l && now - ***l < std::chrono::seconds(1)) return walk.highest;
      **l = now;
    }
  }
  auto list = get_envelopes(signaling, handle.session_id, peer_role, after);
  if (!list) return walk.highest;
  for (const auto& e : *list) {
    if (e.seq <= walk.highest) continue;  // replayed or out of order
    auto opened = auth::open_envelope(handle.key.bytes(), handle.session_id, walk.peer, e);
    if (!opened) continue;
    walk.highest = e.seq;
    // Here the plaintext fills its own buffer from the start, unlike a sealed frame opened in
    // place.
    sink(e.seq, *opened, std::span<const std::uint8_t>(*opened));
  }
  return walk.highest;
}

}  // namespace

std::vector<std::pair<std::uint64_t, Bytes>> channel_receive(ChannelHandle& handle,
                                                             const SignalingClient& signaling,
                                                             Role peer_role, std::uint64_t after) {
  std::vector<std::pair<std::uint64_t, Bytes>> out;
  receive_messages(handle, signaling, peer_role, after, std::chrono::microseconds(0),
                   [&out](std::uint64_t seq, Bytes& buffer, std::span<const std::uint8_t> plain) {
                     // The plaintext follows the nonce inside the buffer; move it to the front.
                     const auto offset = static_cast<std::size_t>(plain.data() - buffer.data());
                     const std::size_t size = plain.size();
                     // The ranges may overlap, hence memmove. For 100 bytes starting at offset 24,
                     // bytes 24 to 123 move to 0 to 99, and the resize cuts off the rest.
                     if (offset != 0) std::memmove(buffer.data(), buffer.data() + offset, size);
                     buffer.resize(size);
                     // Takes the buffer away from the frame, so the link gets no storage back to
                     // reuse for this message.
                     out.emplace_back(seq, std::move(buffer));
                   });
  return out;
}

std::uint64_t channel_receive_each(ChannelHandle& handle, const SignalingClient& signaling,
                                   Role peer_role, std::uint64_t after,
                                   std::chrono::microseconds wait,
                                   const ChannelMessageVisitor& on_message) {
  return receive_messages(
      handle, signaling, peer_role, after, wait,
      [&on_message](std::uint64_t seq, Bytes&, std::span<const std::uint8_t> plain) {
        // Runs on the calling thread, between frames, so a slow visitor delays the rest of the
        // batch. The visitor must be set: calling an empty std::function throws.
        on_message(seq, plain);
      });
}

}  // namespace hv::desktop
