/*
 * Serves the handshake and envelope endpoints of a session, through which host and operator
 * exchange keys and then leave each other ciphertext to poll for. Each handler asks the service
 * for a view of the session, checks the bearer ticket against it, and only then takes the store's
 * mutex to touch the channel. The first post to reach the store creates a session's channel, and
 * `forget` drops it. Byte counts per session, per source and overall change together under that
 * mutex, so `forget` can subtract exactly what `post_envelope` added. Envelope text is stored and
 * returned as posted, never decrypted here.
 */
#include "tools/signal-server/session_channel.hpp"

#include <malloc.h>

#include <charconv>

#include "authentication/signed_text.hpp"
#include "core/json.hpp"
#include "tools/signal-server/proofs.hpp"

namespace hv::signal_server {
namespace {

using core::JsonValue;

// Hexadecimal digits of a 12-byte nonce; a post must match this length exactly.
constexpr std::size_t kNonceHexLength = 24;
// Ciphertext and tag of the largest message, as hexadecimal text.
constexpr std::size_t kMaxCiphertextHex = 2 * (350000 + 16);

HttpReply ok() { return HttpReply{200, R"({"ok":true})"}; }

// Turns the wire name into the index of `Channel::envelopes`. The index names the sender, not the
// reader: "client" is the host (0) and "viewer" the operator (1). Names are matched exactly, so
// "Client" gives nothing.
std::optional<int> side_of(std::string_view role) {
  if (role == "client") return 0;
  if (role == "viewer") return 1;
  return std::nullopt;
}

// 401 without a bearer ticket; 403 when it is not the ticket of `party` (or, without
// one, of either party).
std::optional<HttpReply> refuse_stranger(const SignalService::SessionView& session,
                                         std::string_view authorization,
                                         std::optional<SessionParty> party) {
  // Only a missing header gives 401. A header that is present but matches neither ticket falls
  // through to 403.
  if (authorization.empty()) return error_reply(401, "auth_required");
  const auto sender = session.party_of(authorization);
  // `party` is tested before the comparison because an empty optional equals no sender; without
  // that test, callers that accept either party would refuse both.
  if (!sender || (party && sender != party)) return error_reply(403, "forbidden");
  return std::nullopt;
}

// The party that reads one side's envelopes: the other one.
SessionParty reader_of(int side) { return side == 0 ? SessionParty::Operator : SessionParty::Host; }

// Freed envelope text this large is handed back to the system at once, instead of
// staying in the allocator's free lists for the next session.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

// The one measure behind the storage budgets and the list limit. It counts hexadecimal characters,
// so a 12-byte nonce with 100 bytes of ciphertext counts as 24 + 200 = 224. Map nodes and JSON
// punctuation are not included.
std::size_t envelope_size(const StoredEnvelope& e) {
  return e.nonce_hex.size() + e.ciphertext_hex.size();
}

}  // namespace

// The service and the clock are kept by reference, so both must outlive the store.
SessionChannelStore::SessionChannelStore(SignalService& service, const core::Clock& clock,
                                         std::size_t max_bytes_per_session,
                                         std::size_t max_bytes_total,
                                         std::size_t max_bytes_per_source)
    : service_(service),
      clock_(clock),
      max_bytes_per_session_(max_bytes_per_session),
      max_bytes_total_(max_bytes_total),
      max_bytes_per_source_(max_bytes_per_source) {}

// The handlers capture `this`, so the store must stay alive for as long as the router can still
// dispatch to them.
void SessionChannelStore::register_routes() {
  auto& router = service_.router();
  router.add("POST", "/v1/sessions/{id}/handshake",
             [this](const RouteMatch& m) { return post_handshake(m); });
  router.add("GET", "/v1/sessions/{id}/handshake",
             [this](const RouteMatch& m) { return get_handshake(m); });
  router.add("POST", "/v1/sessions/{id}/envelopes",
             [this](const RouteMatch& m) { return post_envelope(m); });
  router.add("GET", "/v1/sessions/{id}/envelopes",
             [this](const RouteMatch& m) { return get_envelopes(m); });
}

void SessionChannelStore::forget(const std::string& session_id) {
  std::size_t freed = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(session_id);
    // Forgetting an unknown or already forgotten session changes no count, so a repeated call is
    // harmless.
    if (it == channels_.end()) return;
    freed = it->second.stored_bytes;
    total_bytes_ -= freed;
    // One session can hold text from several sources, so each source gets back only its own share.
    for (const auto& [source, bytes] : it->second.bytes_by_source) {
      auto held = source_bytes_.find(source);
      if (held == source_bytes_.end()) continue;
      held->second -= bytes;
      // Dropping sources that reach zero keeps the map from growing with each address that ever
      // posted.
      if (held->second == 0) source_bytes_.erase(held);
    }
    channels_.erase(it);
  }
  // Runs after the lock is released, since trimming works through the heap and would hold up other
  // sessions' calls.
  if (freed >= kTrimAfterBytes) ::malloc_trim(0);
}

std::size_t SessionChannelStore::stored_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

std::optional<std::array<std::size_t, 2>> SessionChannelStore::envelope_counts(
    const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(session_id);
  if (it == channels_.end()) return std::nullopt;
  return std::array{it->second.envelopes[0].size(), it->second.envelopes[1].size()};
}

// The host's offer must come with the host's ticket, be signed by the host device's key,
// name this session, carry a 32-byte key, be fresh and not be replayed.
HttpReply SessionChannelStore::post_handshake(const RouteMatch& m) {
  // The dereference relies on the route pattern containing `{id}`.
  const std::string id = *m.param("id");
  const auto session = service_.session_view(id);
  if (!session) return error_reply(404, "not_found");
  if (!session->open) return error_reply(410, "expired");
  if (auto refused = refuse_stranger(*session, m.call.authorization, SessionParty::Host))
    return *refused;
  auto doc = core::parse_json(m.call.body);
  if (!doc) return error_reply(400, "bad_request");
  std::string session_id, key_hex, nonce_hex, signature_hex;
  core::uint128 timestamp = 0;
  core::ObjectReader r(*doc, "struct HandshakeOffer");
  r.required("sessionId", session_id)
      .required("ephemeralPublicHex", key_hex)
      .required("timestampUnixMs", timestamp)
      .required("nonceHex", nonce_hex)
      .required("signatureHex", signature_hex);
  // The body must name the session in the path, because the signed text below is built from the
  // path's id.
  if (!r.ok() || session_id != id || !is_lower_hex(nonce_hex, 32) ||
      !is_lower_hex(signature_hex, 128) || key_hex.size() > 128)
    return error_reply(400, "bad_request");
  const auto now = static_cast<core::uint128>(clock_.unix_ms());
  const auto skew = static_cast<core::uint128>(service_.proof_max_skew_ms());
  // Written as sums because `now - skew` could wrap below zero in unsigned arithmetic. With a skew
  // of 300000 and now at 1000000, timestamps from 700000 to 1300000 pass, both ends included.
  if (timestamp + skew < now || timestamp > now + skew) return error_reply(401, "stale");
  const std::string text = authentication::handshake_transcript(id, key_hex, timestamp, nonce_hex);
  if (session->host_public_key_hex.empty() ||
      !verify_ed25519(session->host_public_key_hex, text, signature_hex))
    return error_reply(401, "bad_signature");
  // Signature checking is done before the lock, and only an offer that passed it gets to use up a
  // nonce.
  std::lock_guard lock(mutex_);
  Channel& channel = channels_[id];
  // Twice the skew covers an offer's whole usable life: one stamped a full skew ahead is accepted
  // now and stays fresh until two skews from now. A shorter span would let it be replayed near the
  // end.
  if (!channel.offer_nonces.remember(nonce_hex, clock_.unix_ms(), 2 * service_.proof_max_skew_ms()))
    return error_reply(409, "reused");
  // A later valid offer with a new nonce replaces the earlier one. Key and offer are set under one
  // lock, so a reader gets a matching pair.
  channel.client_public_hex = key_hex;
  channel.client_offer = std::move(*doc);
  return ok();
}

// Either party may read this, also after the session has closed. Fields appear as they become
// known, so an empty object with 200 means that no key has arrived yet.
HttpReply SessionChannelStore::get_handshake(const RouteMatch& m) {
  const std::string id = *m.param("id");
  const auto session = service_.session_view(id);
  if (!session) return error_reply(404, "not_found");
  if (auto refused = refuse_stranger(*session, m.call.authorization, std::nullopt)) return *refused;
  JsonValue body = JsonValue::object();
  {
    std::lock_guard lock(mutex_);
    if (auto it = channels_.find(id); it != channels_.end() && it->second.client_public_hex) {
      body.set("clientPublicHex", JsonValue::string(*it->second.client_public_hex));
      if (it->second.client_offer) body.set("clientOffer", *it->second.client_offer);
    }
  }
  if (!session->viewer_public_hex.empty())
    body.set("viewerPublicHex", JsonValue::string(session->viewer_public_hex));
  return HttpReply{200, core::write_json(body)};
}

HttpReply SessionChannelStore::post_envelope(const RouteMatch& m) {
  const std::string id = *m.param("id");
  const auto session = service_.session_view(id);
  if (!session) return error_reply(404, "not_found");
  if (!session->open) return error_reply(410, "expired");
  // The body is read before the ticket is checked, because its direction decides whose ticket is
  // needed.
  auto doc = core::parse_json(m.call.body);
  if (!doc) return error_reply(400, "bad_request");
  std::string direction;
  std::uint64_t seq = 0;
  StoredEnvelope e;
  core::ObjectReader r(*doc, "struct EnvelopeBody");
  r.required("direction", direction)
      .required("seq", seq)
      .required("nonceHex", e.nonce_hex)
      .required("ciphertextHex", e.ciphertext_hex);
  const auto side = side_of(direction);
  if (!r.ok() || !side || e.nonce_hex.size() != kNonceHexLength ||
      !is_lower_hex_text(e.nonce_hex) || e.ciphertext_hex.size() > kMaxCiphertextHex ||
      !is_lower_hex_text(e.ciphertext_hex))
    return error_reply(400, "bad_request");
  // Only the sending party itself may post in its direction.
  const SessionParty sender = *side == 0 ? SessionParty::Host : SessionParty::Operator;
  if (auto refused = refuse_stranger(*session, m.call.authorization, sender)) return *refused;
  std::lock_guard lock(mutex_);
  Channel& channel = channels_[id];
  auto& store = channel.envelopes[*side];
  // Looked up before the limits, so a resend of a stored envelope still succeeds when the budgets
  // are full, and is not counted twice.
  if (auto stored = store.find(seq); stored != store.end()) {
    // The same envelope again is a resend after a lost reply; anything else is refused.
    const bool same = stored->second.nonce_hex == e.nonce_hex &&
                      stored->second.ciphertext_hex == e.ciphertext_hex;
    return same ? ok() : error_reply(409, "duplicate");
  }
  const std::size_t size = envelope_size(e);
  // The count stops floods of tiny envelopes, the bytes stop large ones. At the default 64 MiB, 95
  // envelopes of the largest size (700056 characters) fit, both directions together.
  if (store.size() >= kMaxEnvelopesPerSide || channel.stored_bytes + size > max_bytes_per_session_)
    return error_reply(429, "rate_limited");
  // Every session's envelopes share one budget, so that a few full sessions cannot take
  // the server's memory, and one source gets only a part of it.
  const std::string& source = m.call.source;
  // Uses `find` rather than `[]`, so a refused post leaves no empty entry for its source.
  const auto held = source_bytes_.find(source);
  const std::size_t source_held = held == source_bytes_.end() ? 0 : held->second;
  if (source_held + size > max_bytes_per_source_) return error_reply(429, "source_envelope_limit");
  if (total_bytes_ + size > max_bytes_total_) return error_reply(503, "envelope_memory_full");
  // All limits have passed by now, so a refusal never leaves the counts half changed. These four
  // must rise by the same size, or `forget` would subtract the wrong amount.
  channel.stored_bytes += size;
  channel.bytes_by_source[source] += size;
  source_bytes_[source] += size;
  total_bytes_ += size;
  store.emplace(seq, std::move(e));
  return ok();
}

HttpReply SessionChannelStore::get_envelopes(const RouteMatch& m) {
  const std::string id = *m.param("id");
  const auto direction = m.query_value("direction");
  const auto after_text = m.query_value("after");
  const auto side = direction ? side_of(*direction) : std::nullopt;
  std::uint64_t after_value = 0;
  if (!side || !after_text || after_text->empty() ||
      after_text->find_first_not_of("0123456789") != std::string::npos)
    return error_reply(400, "bad_request");
  const auto parsed =
      std::from_chars(after_text->data(), after_text->data() + after_text->size(), after_value);
  // Catches digits too large for 64 bits: 18446744073709551616 is refused instead of being cut to
  // a wrong position.
  if (parsed.ec != std::errc() || parsed.ptr != after_text->data() + after_text->size())
    return error_reply(400, "bad_request");
  const auto session = service_.session_view(id);
  if (!session) return error_reply(404, "not_found");
  // Only the party the envelopes are for may list them.
  if (auto refused = refuse_stranger(*session, m.call.authorization, reader_of(*side)))
    return *refused;
  JsonValue list = JsonValue::array();
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    // A session without a channel gives an empty list, not an error.
    if (auto it = channels_.find(id); it != channels_.end()) {
      const auto& store = it->second.envelopes[*side];
      // Starts strictly after the given position: with 3, 5 and 9 stored, `after=5` lists only 9.
      // Gaps in the numbers are passed over.
      for (auto e = store.upper_bound(after_value); e != store.end(); ++e) {
        const std::size_t size = envelope_size(e->second);
        // The first envelope goes in whatever its size, so a reader always moves forward. Of the
        // largest envelopes five fit (3500280), as a sixth would make 4200336, above the 4194304
        // allowed; the next poll continues from the last `seq` received.
        if (!list.items().empty() && bytes + size > kMaxListBytes) break;
        bytes += size;
        list.push(JsonValue::object()
                      .set("seq", JsonValue::number(e->first))
                      .set("nonceHex", JsonValue::string(e->second.nonce_hex))
                      .set("ciphertextHex", JsonValue::string(e->second.ciphertext_hex)));
      }
    }
  }
  return HttpReply{200, core::write_json(JsonValue::object().set("envelopes", std::move(list)))};
}

}  // namespace hv::signal_server
