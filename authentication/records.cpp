/*
 * Turns the identity and channel records into JSON values or text and back. The readers that use
 * ObjectReader fill a local record and copy it to the caller's only after `finish` succeeds, so a
 * failed read leaves the output as it was. The writers build objects key by key in a fixed order.
 * Times are held in 128 bits: the `_to_value` conversions of signed records pass them through
 * `time_value`, which can fail, while the direct text writers keep the full width and cannot.
 * Envelopes go through one field table in both directions.
 */
#include "authentication/records.hpp"

#include <limits>

namespace hv::authentication {

using core::JsonError;
using core::JsonResult;
using core::JsonValue;
using core::ObjectReader;

// ---------------------------------------------------------------- Permissions

namespace {
// The first five entries of kPermissionKeys must be present in the input; those from index 5 on,
// chat and admin, may be missing. This holds only while the optional keys stay at the end of that
// array.
constexpr std::size_t kRequiredPermissions = 5;
}  // namespace

// The match is exact, so "files" gives 3 while "Files" gives nullopt. The index is the one
// permission_at expects.
std::optional<std::size_t> visit_permission_field(std::string_view key) {
  for (std::size_t i = 0; i < kPermissionKeys.size(); ++i)
    if (kPermissionKeys[i] == key) return i;
  return std::nullopt;
}

// The cases must follow the order of kPermissionKeys, because the reader and the writer pair key i
// with field i; swapping two cases would grant one permission under another's name. Callers keep
// the index below kPermissionKeys.size(); index 6 takes the default branch. The reference points
// into `p` and lives no longer than it.
bool& permission_at(Permissions& p, std::size_t index) {
  switch (index) {
    case 0:
      return p.screen;
    case 1:
      return p.mouse;
    case 2:
      return p.keyboard;
    case 3:
      return p.files;
    case 4:
      return p.clipboard;
    case 5:
      return p.chat;
    default:
      return p.admin;
  }
}

// Accepts the array form and the object form. Both fill a fresh `p`, so a field that was true in
// `out` before the call does not survive when the input omits it.
JsonResult<void> read_json(const JsonValue& v, Permissions& out) {
  Permissions p;
  if (v.is_array()) {
    const auto& items = v.items();
    // Four or eight items fail here; with exactly five, chat and admin keep their initial false.
    if (items.size() < kRequiredPermissions || items.size() > kPermissionKeys.size()) {
      return std::unexpected(JsonError{"invalid length " + std::to_string(items.size()) +
                                       ", expected 5 to 7 booleans"});
    }
    // Position alone picks the field: [true, false, false, false, true, true] sets screen,
    // clipboard and chat, and admin stays false because there is no seventh item.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto r = core::read_json(items[i], permission_at(p, i)); !r) return r;
    }
    out = p;
    return {};
  }
  // Whatever is not an array comes here, including values that are no object either; the reader
  // then reports the error under the given record name.
  ObjectReader reader(v, "struct Permissions");
  for (std::size_t i = 0; i < kPermissionKeys.size(); ++i) {
    if (i < kRequiredPermissions)
      reader.required(kPermissionKeys[i], permission_at(p, i));
    else
      reader.defaulted(kPermissionKeys[i], permission_at(p, i));
  }
  // The reader's calls in the loop return nothing that is checked there; their failures surface
  // here, before `out` is touched.
  if (auto r = reader.finish(); !r) return r;
  out = p;
  return {};
}

JsonResult<Permissions> permissions_from_value(const JsonValue& v) {
  Permissions p;
  if (auto r = read_json(v, p); !r) return std::unexpected(r.error());
  return p;
}

JsonValue permissions_to_json(const Permissions& p) {
  JsonValue o = JsonValue::object();
  // permission_at hands out a mutable reference, so a const input has to be copied before it can
  // be walked by index.
  Permissions copy = p;
  for (std::size_t i = 0; i < kPermissionKeys.size(); ++i)
    o.set(std::string(kPermissionKeys[i]), JsonValue::boolean(permission_at(copy, i)));
  return o;
}

JsonValue permission_flags_to_value(const Permissions& p) { return permissions_to_json(p); }

// ---------------------------------------------------------------- signed records

namespace {

// Narrows a time to 64 bits or fails. The largest value that passes is 18446744073709551615. The
// range test must come before the cast, which would otherwise drop the high bits silently and turn
// 2^64 into 0.
JsonResult<JsonValue> time_value(uint128 t) {
  if (t > std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(
        JsonError{"number out of range: timestampUnixMs does not fit in 64 bits"});
  }
  return JsonValue::number(static_cast<std::uint64_t>(t));
}

// Shared by both presence writers so that their keys cannot drift apart. The time arrives as a
// finished JSON value because that is the one point where they differ: full width for the text,
// range-checked for the object.
JsonValue presence_object(const PresenceProof& p, JsonValue time) {
  JsonValue o = JsonValue::object();
  o.set("displayId", JsonValue::string(p.display_id))
      .set("publicKeyHex", JsonValue::string(p.public_key_hex))
      .set("deviceName", JsonValue::string(p.device_name))
      .set("osName", JsonValue::string(p.os_name))
      .set("timestampUnixMs", std::move(time))
      .set("nonceHex", JsonValue::string(p.nonce_hex))
      .set("signatureHex", JsonValue::string(p.signature_hex));
  return o;
}

}  // namespace

// The 128-bit time goes straight into the number, which is why this function has no error to
// return.
std::string write_presence_proof(const PresenceProof& p) {
  return core::write_json(presence_object(p, JsonValue::number(p.timestamp_unix_ms)));
}

JsonResult<JsonValue> presence_proof_to_value(const PresenceProof& p) {
  auto t = time_value(p.timestamp_unix_ms);
  if (!t) return std::unexpected(t.error());
  return presence_object(p, std::move(*t));
}

// The strings are copied unchanged. The signature covers these same values, so reformatting one of
// them here, for example regrouping the display ID, would make verification fail.
JsonResult<JsonValue> signed_decision_to_value(const SignedDecision& d) {
  auto t = time_value(d.timestamp_unix_ms);
  if (!t) return std::unexpected(t.error());
  JsonValue o = JsonValue::object();
  o.set("displayId", JsonValue::string(d.display_id))
      .set("publicKeyHex", JsonValue::string(d.public_key_hex))
      .set("requestId", JsonValue::string(d.request_id))
      .set("decision", JsonValue::string(d.decision))
      .set("timestampUnixMs", std::move(*t))
      .set("nonceHex", JsonValue::string(d.nonce_hex))
      .set("signatureHex", JsonValue::string(d.signature_hex));
  return o;
}

// Converting the time first means a failure returns before an object is started.
JsonResult<JsonValue> offline_notice_to_value(const OfflineNotice& n) {
  auto t = time_value(n.timestamp_unix_ms);
  if (!t) return std::unexpected(t.error());
  JsonValue o = JsonValue::object();
  o.set("displayId", JsonValue::string(n.display_id))
      .set("publicKeyHex", JsonValue::string(n.public_key_hex))
      .set("timestampUnixMs", std::move(*t))
      .set("nonceHex", JsonValue::string(n.nonce_hex))
      .set("signatureHex", JsonValue::string(n.signature_hex));
  return o;
}

std::string write_handshake_offer(const HandshakeOffer& h) {
  JsonValue o = JsonValue::object();
  o.set("sessionId", JsonValue::string(h.session_id))
      .set("ephemeralPublicHex", JsonValue::string(h.ephemeral_public_hex))
      .set("timestampUnixMs", JsonValue::number(h.timestamp_unix_ms))
      .set("nonceHex", JsonValue::string(h.nonce_hex))
      .set("signatureHex", JsonValue::string(h.signature_hex));
  return core::write_json(o);
}

// ---------------------------------------------------------------- Envelope

namespace {

// One table drives both reading and writing, so a renamed key changes in both directions at once.
// `seq` is already a 64-bit field and needs no range check like the times do.
constexpr core::JsonFields kEnvelopeFields{core::field("seq", &Envelope::seq),
                                           core::field("nonceHex", &Envelope::nonce_hex),
                                           core::field("ciphertextHex", &Envelope::ciphertext_hex)};

}  // namespace

JsonResult<void> read_envelope_fields(const JsonValue& v, Envelope& out,
                                      std::string_view record_name) {
  return kEnvelopeFields.read(v, out, record_name);
}

JsonResult<void> read_json(const JsonValue& v, Envelope& out) {
  return read_envelope_fields(v, out, "struct Envelope");
}

JsonValue envelope_to_json(const Envelope& e) { return kEnvelopeFields.write(e); }

// ---------------------------------------------------------------- inbox and status

JsonResult<void> read_json(const JsonValue& v, OperatorProof& out) {
  // Checks that the keys are there and have the right types, nothing more; a proof read here is
  // still unverified until verify_operator_request accepts it.
  OperatorProof proof;
  ObjectReader reader(v, "struct OperatorProof");
  reader.required("publicKeyHex", proof.public_key_hex)
      .required("timestampUnixMs", proof.timestamp_unix_ms)
      .required("nonceHex", proof.nonce_hex)
      .required("signatureHex", proof.signature_hex);
  if (auto r = reader.finish(); !r) return r;
  out = std::move(proof);
  return {};
}

JsonResult<JsonValue> operator_proof_to_value(const OperatorProof& p) {
  auto t = time_value(p.timestamp_unix_ms);
  if (!t) return std::unexpected(t.error());
  JsonValue o = JsonValue::object();
  o.set("publicKeyHex", JsonValue::string(p.public_key_hex))
      .set("timestampUnixMs", std::move(*t))
      .set("nonceHex", JsonValue::string(p.nonce_hex))
      .set("signatureHex", JsonValue::string(p.signature_hex));
  return o;
}

JsonResult<void> read_json(const JsonValue& v, InboxItem& out) {
  InboxItem item;
  ObjectReader reader(v, "struct InboxItem");
  // `operatorProof` is the one key that may be absent, and operator_proof then stays empty. A
  // present one is still only a claim at this point.
  reader.required("requestId", item.request_id)
      .required("viewerLabel", item.viewer_label)
      .required("createdUnixMs", item.created_unix_ms)
      .optional("operatorProof", item.operator_proof);
  if (auto r = reader.finish(); !r) return r;
  out = std::move(item);
  return {};
}

// Reading says nothing about who made the offer; the signature is checked separately by
// verify_handshake_offer, against a host key that the record itself does not carry.
JsonResult<void> read_json(const JsonValue& v, HandshakeOffer& out) {
  HandshakeOffer offer;
  ObjectReader reader(v, "struct HandshakeOffer");
  reader.required("sessionId", offer.session_id)
      .required("ephemeralPublicHex", offer.ephemeral_public_hex)
      .required("timestampUnixMs", offer.timestamp_unix_ms)
      .required("nonceHex", offer.nonce_hex)
      .required("signatureHex", offer.signature_hex);
  if (auto r = reader.finish(); !r) return r;
  out = std::move(offer);
  return {};
}

// `proven_operator` is left out on purpose: this object is embedded in the status by
// client_status_to_json, so a key added here would leave the host's private state.
JsonValue pending_request_to_json(const PendingRequest& r) {
  JsonValue o = JsonValue::object();
  o.set("requestId", JsonValue::string(r.request_id))
      .set("viewerLabel", JsonValue::string(r.viewer_label))
      .set("createdUnixMs", JsonValue::number(r.created_unix_ms))
      .set("testOnly", JsonValue::boolean(r.test_only));
  return o;
}

// A missing pending request or session ID is written as null instead of being dropped, so the
// object has the same keys in every state and a reader can tell "none" from a key it does not
// know.
JsonValue client_status_to_json(const ClientStatus& s) {
  JsonValue o = JsonValue::object();
  o.set("displayId", JsonValue::string(s.display_id))
      .set("publicKeyHex", JsonValue::string(s.public_key_hex))
      .set("fingerprint", JsonValue::string(s.fingerprint))
      .set("identitySource", JsonValue::string(s.identity_source))
      .set("sessionTokenFingerprint", JsonValue::string(s.session_token_fingerprint))
      .set("status", JsonValue::string(s.status))
      .set("pendingRequest",
           s.pending_request ? pending_request_to_json(*s.pending_request) : JsonValue::null())
      .set("canAccept", JsonValue::boolean(s.can_accept))
      .set("canReject", JsonValue::boolean(s.can_reject))
      .set("canDisconnect", JsonValue::boolean(s.can_disconnect))
      .set("signalingReady", JsonValue::boolean(s.signaling_ready))
      .set("remoteDesktopReady", JsonValue::boolean(s.remote_desktop_ready))
      .set("secureSessionId",
           s.secure_session_id ? JsonValue::string(*s.secure_session_id) : JsonValue::null())
      .set("secureExpiresUnixMs", JsonValue::number(s.secure_expires_unix_ms))
      .set("channelEncrypted", JsonValue::boolean(s.channel_encrypted))
      .set("screenSharing", JsonValue::boolean(s.screen_sharing))
      .set("screenMissing", JsonValue::boolean(s.screen_missing))
      .set("permissions", permissions_to_json(s.permissions));
  return o;
}

std::string write_client_status(const ClientStatus& s) {
  return core::write_json(client_status_to_json(s));
}

}  // namespace hv::authentication
