/*
 * Builds the texts that devices sign, signs them with the device key and verifies two of them, the
 * operator request and the handshake offer. Each text is a label line followed by the record's
 * fields, and the same text function serves the signing and the verifying side, so both see
 * identical bytes. The record builders draw a fresh nonce, store it in the record and then sign
 * the text made from it. The overloads that take a ConnectionState only fetch the identity, random
 * source and, where needed, the clock from it.
 */
#include "authentication/signed_text.hpp"

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "authentication/channel_crypto.hpp"
#include "authentication/labels.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace hv::authentication {

namespace {

// Uses the JSON number writer so that the signed line has the same decimal digits as the time in
// the JSON text of the record.
std::string u128_text(uint128 v) { return core::JsonValue::number(v).text(); }

// Line feeds go between lines only, with none at the end. An empty field still keeps its line:
// "a", "", "b" gives "a\n\nb", so later fields do not move up. The views may point at temporaries
// such as the result of u128_text, which live until the call is over.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view l : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(l);
  }
  return out;
}

// 16 random bytes, giving 32 hex digits. Each record gets its own nonce, so two records signed in
// the same millisecond still differ.
std::string fresh_nonce_hex(core::RandomSource& random) {
  std::array<std::uint8_t, 16> nonce{};
  random.fill(nonce);
  return core::hex_encode(nonce);
}

// The 64-byte signature becomes 128 hex digits.
std::string signature_hex(const DeviceIdentity& identity, std::string_view text) {
  return core::hex_encode(identity.sign(text));
}

}  // namespace

// The texts are in Turkish, for showing to the user. A value without a case of its own gets the
// general text at the end.
std::string_view signed_text_error_text(SignedTextError e) {
  switch (e) {
    case SignedTextError::InvalidDecision:
      return "geçersiz karar";
    case SignedTextError::InvalidRequestId:
      return "geçersiz istek kimliği";
    case SignedTextError::InvalidKey:
      return "geçersiz anahtar";
    case SignedTextError::InvalidSession:
      return "geçersiz oturum";
  }
  return "geçersiz";
}

// Seven lines. Their order is part of what is signed, so moving or adding one breaks verification
// against any peer that still builds the old text.
std::string presence_text(std::string_view display_id, std::string_view public_key_hex,
                          std::string_view device_name, std::string_view platform,
                          uint128 timestamp_unix_ms, std::string_view nonce_hex) {
  return join_lines({kPresenceLabel, display_id, public_key_hex, device_name, platform,
                     u128_text(timestamp_unix_ms), nonce_hex});
}

std::string offline_text(std::string_view display_id, std::string_view public_key_hex,
                         uint128 timestamp_unix_ms, std::string_view nonce_hex) {
  return join_lines(
      {kOfflineLabel, display_id, public_key_hex, u128_text(timestamp_unix_ms), nonce_hex});
}

// Both the request ID and the decision are signed, so a signature on "accept" for one request fits
// neither another request nor "reject" for the same one.
std::string signal_signing_text(std::string_view display_id, std::string_view public_key_hex,
                                std::string_view request_id, std::string_view decision,
                                uint128 timestamp_unix_ms, std::string_view nonce_hex) {
  return join_lines({kDecisionLabel, display_id, public_key_hex, request_id, decision,
                     u128_text(timestamp_unix_ms), nonce_hex});
}

// The host's display ID is signed although OperatorProof does not carry it. The verifier puts in
// the ID it expects, so a proof made for one host fails at another.
std::string operator_request_text(std::string_view host_display_id,
                                  std::string_view operator_public_key_hex,
                                  uint128 timestamp_unix_ms, std::string_view nonce_hex) {
  return join_lines({kOperatorRequestLabel, host_display_id, operator_public_key_hex,
                     u128_text(timestamp_unix_ms), nonce_hex});
}

// Ties the ephemeral key to one session: replacing either value changes the transcript and the
// signature no longer fits.
std::string handshake_transcript(std::string_view session_id, std::string_view ephemeral_public_hex,
                                 uint128 timestamp_unix_ms, std::string_view nonce_hex) {
  return join_lines(
      {kHandshakeLabel, session_id, ephemeral_public_hex, u128_text(timestamp_unix_ms), nonce_hex});
}

// The range fits a UUID without dashes (32 digits) and with its four dashes (36). Only length and
// alphabet are tested, not where the dashes stand. Because a line feed is not in the alphabet, an
// accepted ID cannot add a line to a signed text.
bool is_valid_request_id(std::string_view id) {
  if (id.size() < 32 || id.size() > 36) return false;
  for (char c : id) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Controls go first, since a line feed in a name would add a line to the signed text. Trimming
// comes last because the cut can expose a blank: 63 letters, a blank and "PC" are cut to 64,
// ending in the blank, and trimmed to 63.
std::string sanitize_device_name(std::string_view name) {
  const std::string cleaned = core::utf8_remove_controls(name);
  return std::string(core::utf8_trim(core::utf8_take(cleaned, 64)));
}

// Tries COMPUTERNAME, then HOSTNAME, then the system's host name. A source whose text is not valid
// UTF-8 is passed over, not repaired. The result is still raw; sign_presence_text cleans it.
std::string presence_device_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* v = std::getenv(var); v && core::utf8_valid(v)) return v;
  }
  // Linux sessions rarely export either variable; the system's host name is the
  // computer's name there.
  char host[256] = {};
  // The length passed is one less than the buffer, which starts zeroed, so the last byte stays
  // zero and the name is terminated even if it was cut.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && core::utf8_valid(host)) {
    return host;
  }
  return "Bu bilgisayar";
}

// Signs the text exactly as given and adds no label, so the caller must pass one that already
// starts with the label of its purpose.
std::array<std::uint8_t, 64> sign_with_device_key(const ConnectionState& state,
                                                  std::string_view text) {
  return state.identity().sign(text);
}

// The record is filled before it is signed, and the text is made from the record's own fields. A
// receiver that rebuilds the text from what it was sent therefore gets the same bytes.
PresenceProof sign_presence_text(const DeviceIdentity& identity, std::string_view device_name,
                                 std::string_view platform, uint128 timestamp_unix_ms,
                                 core::RandomSource& random) {
  PresenceProof p;
  p.nonce_hex = fresh_nonce_hex(random);
  p.display_id = identity.display_id();
  p.public_key_hex = identity.public_key_hex();
  // Both names must be cleaned before signing. Cleaning them afterwards would leave a signature
  // over text that the record no longer contains.
  p.device_name = sanitize_device_name(device_name);
  p.os_name = sanitize_device_name(platform);
  p.timestamp_unix_ms = timestamp_unix_ms;
  p.signature_hex =
      signature_hex(identity, presence_text(p.display_id, p.public_key_hex, p.device_name,
                                            p.os_name, p.timestamp_unix_ms, p.nonce_hex));
  return p;
}

// Reads the clock and draws a nonce on every call, so the result is a new proof each time.
PresenceProof build_presence(const ConnectionState& state) {
  return sign_presence_text(state.identity(), presence_device_name(), kPresencePlatform,
                            state.clock().unix_ms(), state.random());
}

// Unlike presence, the text carries no device or platform name, and its own label keeps a presence
// signature from passing as an offline notice.
OfflineNotice sign_offline_notice(const DeviceIdentity& identity, uint128 timestamp_unix_ms,
                                  core::RandomSource& random) {
  OfflineNotice n;
  n.display_id = identity.display_id();
  n.public_key_hex = identity.public_key_hex();
  n.timestamp_unix_ms = timestamp_unix_ms;
  n.nonce_hex = fresh_nonce_hex(random);
  n.signature_hex = signature_hex(
      identity, offline_text(n.display_id, n.public_key_hex, n.timestamp_unix_ms, n.nonce_hex));
  return n;
}

OfflineNotice build_offline_notice(const ConnectionState& state) {
  return sign_offline_notice(state.identity(), state.clock().unix_ms(), state.random());
}

// Both checks run before the nonce is drawn, so nothing is signed for refused input. When the
// decision and the request ID are both bad, InvalidDecision is the one reported.
std::expected<SignedDecision, SignedTextError> build_signed_decision(
    std::string_view display_id, std::string_view public_key_hex, const DeviceIdentity& identity,
    std::string_view request_id, std::string_view decision, uint128 timestamp_unix_ms,
    core::RandomSource& random) {
  // The comparison is exact: "Accept" or "accept " is refused.
  if (decision != "accept" && decision != "reject" && decision != "busy" &&
      decision != "disconnect") {
    return std::unexpected(SignedTextError::InvalidDecision);
  }
  if (!is_valid_request_id(request_id)) return std::unexpected(SignedTextError::InvalidRequestId);
  SignedDecision d;
  // The display ID and key come from the caller, not from `identity`. They must belong to it,
  // because the signature is made with the identity's secret and would not verify under a
  // different key.
  d.display_id = std::string(display_id);
  d.public_key_hex = std::string(public_key_hex);
  d.request_id = std::string(request_id);
  d.decision = std::string(decision);
  d.timestamp_unix_ms = timestamp_unix_ms;
  d.nonce_hex = fresh_nonce_hex(random);
  d.signature_hex =
      signature_hex(identity, signal_signing_text(display_id, public_key_hex, request_id, decision,
                                                  timestamp_unix_ms, d.nonce_hex));
  return d;
}

std::expected<SignedDecision, SignedTextError> build_signed_decision(
    std::string_view display_id, std::string_view public_key_hex, const ConnectionState& state,
    std::string_view request_id, std::string_view decision, uint128 timestamp_unix_ms) {
  return build_signed_decision(display_id, public_key_hex, state.identity(), request_id, decision,
                               timestamp_unix_ms, state.random());
}

// The host's display ID goes into the signed text but not into the returned proof, so the request
// must reach the host whose ID was used here.
OperatorProof sign_operator_request(const DeviceIdentity& identity,
                                    std::string_view host_display_id, uint128 timestamp_unix_ms,
                                    core::RandomSource& random) {
  OperatorProof p;
  p.public_key_hex = identity.public_key_hex();
  p.timestamp_unix_ms = timestamp_unix_ms;
  p.nonce_hex = fresh_nonce_hex(random);
  p.signature_hex = signature_hex(identity, operator_request_text(host_display_id, p.public_key_hex,
                                                                  timestamp_unix_ms, p.nonce_hex));
  return p;
}

// Malformed fields and a wrong signature both give nullopt, without telling which. The time is not
// compared with a clock here; it is passed on as signed_unix_ms.
std::optional<ProvenOperator> verify_operator_request(const OperatorProof& proof,
                                                      std::string_view host_display_id) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> nonce{};
  std::array<std::uint8_t, 64> signature{};
  // The key is compared as text later: only its one lower-case spelling passes.
  if (!core::hex_decode_into(proof.public_key_hex, key) ||
      core::hex_encode(key) != proof.public_key_hex ||
      !core::hex_decode_into(proof.nonce_hex, nonce) ||
      !core::hex_decode_into(proof.signature_hex, signature)) {
    return std::nullopt;
  }
  // The text takes the nonce as its hex string, not as the decoded bytes, so it must be spelled as
  // it was when signed; changing the case of one letter makes the check fail.
  const std::string text = operator_request_text(host_display_id, proof.public_key_hex,
                                                 proof.timestamp_unix_ms, proof.nonce_hex);
  // The key comes from the proof itself, so success shows only that its holder signed this
  // request. Whether that key is the expected operator is for the caller to compare.
  if (!core::ed25519_verify(
          key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
          signature)) {
    return std::nullopt;
  }
  return ProvenOperator{proof.public_key_hex, proof.timestamp_unix_ms};
}

// The offer has no field for the host's key, so the caller must supply the one it expects; a valid
// signature by any other device fails. Bad hex in the key or signature gives false, the same as a
// mismatch.
bool verify_handshake_offer(const HandshakeOffer& offer, std::string_view host_public_key_hex) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> signature{};
  if (!core::hex_decode_into(host_public_key_hex, key) ||
      !core::hex_decode_into(offer.signature_hex, signature)) {
    return false;
  }
  const std::string text = handshake_transcript(offer.session_id, offer.ephemeral_public_hex,
                                                offer.timestamp_unix_ms, offer.nonce_hex);
  return core::ed25519_verify(
      key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), signature);
}

// The key is checked before the session ID, so InvalidKey wins when both are bad. Session IDs must
// have the same form as request IDs, 32 to 36 hex digits or dashes. Only the public half of the
// ephemeral key is needed here; the signature comes from the long-term device key.
std::expected<HandshakeOffer, SignedTextError> build_handshake_offer(
    std::string_view session_id, std::string_view ephemeral_public_hex,
    const DeviceIdentity& identity, uint128 timestamp_unix_ms, core::RandomSource& random) {
  if (!parse_public_key_hex(ephemeral_public_hex))
    return std::unexpected(SignedTextError::InvalidKey);
  if (!is_valid_request_id(session_id)) return std::unexpected(SignedTextError::InvalidSession);
  HandshakeOffer h;
  h.session_id = std::string(session_id);
  h.ephemeral_public_hex = std::string(ephemeral_public_hex);
  h.timestamp_unix_ms = timestamp_unix_ms;
  h.nonce_hex = fresh_nonce_hex(random);
  h.signature_hex = signature_hex(identity, handshake_transcript(session_id, ephemeral_public_hex,
                                                                 timestamp_unix_ms, h.nonce_hex));
  return h;
}

// The time stays a parameter and is not read from the state's clock, unlike in build_presence.
std::expected<HandshakeOffer, SignedTextError> build_handshake_offer(
    std::string_view session_id, std::string_view ephemeral_public_hex,
    const ConnectionState& state, uint128 timestamp_unix_ms) {
  return build_handshake_offer(session_id, ephemeral_public_hex, state.identity(),
                               timestamp_unix_ms, state.random());
}

}  // namespace hv::authentication
