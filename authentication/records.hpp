#pragma once
// JSON records of the identity and channel code: granted permissions, the signed presence,
// decision and handshake records, sealed envelopes, the inbox request and the host's
// status snapshot, each with its exact reader or writer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace hv::authentication {

using core::uint128;

// ---- Permissions: seven booleans ----
struct Permissions {
  bool screen = false;
  bool mouse = false;
  bool keyboard = false;
  bool files = false;
  bool clipboard = false;
  bool chat = false;
  bool admin = false;
  bool operator==(const Permissions&) const = default;
};

// The keys in field order.
inline constexpr std::array<std::string_view, 7> kPermissionKeys = {
    "screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin"};

// Field index for reading permissions: screen 0, mouse 1, keyboard 2, files 3,
// clipboard 4, chat 5, admin 6; nullopt for any other key.
std::optional<std::size_t> visit_permission_field(std::string_view key);
bool& permission_at(Permissions& p, std::size_t index);

// An object with `screen`, `mouse`, `keyboard`, `files`, `clipboard` required and `chat`,
// `admin` false when missing; or an array of five to seven booleans in that order.
core::JsonResult<void> read_json(const core::JsonValue& v, Permissions& out);
core::JsonResult<Permissions> permissions_from_value(const core::JsonValue& v);
// The seven keys in declared order (screen ... admin).
core::JsonValue permissions_to_json(const Permissions& p);
// The same seven keys as an object value for request bodies, which are written with
// sorted keys (admin, chat, clipboard, files, keyboard, mouse, screen).
core::JsonValue permission_flags_to_value(const Permissions& p);

// ---- signed records ----
struct PresenceProof {
  std::string display_id;
  std::string public_key_hex;
  std::string device_name;
  std::string os_name;
  uint128 timestamp_unix_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;
  bool operator==(const PresenceProof&) const = default;
};

// The host's signed word that it leaves the device directory (it quits).
struct OfflineNotice {
  std::string display_id;
  std::string public_key_hex;
  uint128 timestamp_unix_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;
  bool operator==(const OfflineNotice&) const = default;
};

struct SignedDecision {
  std::string display_id;
  std::string public_key_hex;
  std::string request_id;
  std::string decision;
  uint128 timestamp_unix_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;
  bool operator==(const SignedDecision&) const = default;
};

struct HandshakeOffer {
  std::string session_id;
  std::string ephemeral_public_hex;
  uint128 timestamp_unix_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;
  bool operator==(const HandshakeOffer&) const = default;
};

// All five keys required.
core::JsonResult<void> read_json(const core::JsonValue& v, HandshakeOffer& out);

// Compact JSON, keys in declared order (the inbox poll and handshake post bodies).
std::string write_presence_proof(const PresenceProof& p);
std::string write_handshake_offer(const HandshakeOffer& h);
// Object values to which callers add keys before writing them with sorted keys. The
// time must fit in 64 bits, else the conversion fails.
core::JsonResult<core::JsonValue> presence_proof_to_value(const PresenceProof& p);
core::JsonResult<core::JsonValue> signed_decision_to_value(const SignedDecision& d);
core::JsonResult<core::JsonValue> offline_notice_to_value(const OfflineNotice& n);

// ---- Envelope: one sealed message ----
struct Envelope {
  std::uint64_t seq = 0;
  std::string nonce_hex;
  std::string ciphertext_hex;
  bool operator==(const Envelope&) const = default;
};
// `record_name` names the record in type errors ("struct Envelope", "struct WireEnvelope").
core::JsonResult<void> read_envelope_fields(const core::JsonValue& v, Envelope& out,
                                            std::string_view record_name);
core::JsonResult<void> read_json(const core::JsonValue& v, Envelope& out);
core::JsonValue envelope_to_json(const Envelope& e);

// The operator device's signature on its connection request to one host: its identity
// key, so that the host knows a request from the operator of its running session.
struct OperatorProof {
  std::string public_key_hex;
  uint128 timestamp_unix_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;
  bool operator==(const OperatorProof&) const = default;
};
// All four keys required; the values' shapes are checked where the proof is verified.
core::JsonResult<void> read_json(const core::JsonValue& v, OperatorProof& out);
// The time must fit in 64 bits, else the conversion fails.
core::JsonResult<core::JsonValue> operator_proof_to_value(const OperatorProof& p);

// ---- inbox request and the host's status ----
struct InboxItem {
  std::string request_id;
  std::string viewer_label;
  uint128 created_unix_ms = 0;
  std::optional<OperatorProof> operator_proof = std::nullopt;  // absent: the device is unproven
  bool operator==(const InboxItem&) const = default;
};
core::JsonResult<void> read_json(const core::JsonValue& v, InboxItem& out);

// The operator device a request proved itself to be: its identity key and when it signed.
struct ProvenOperator {
  std::string public_key_hex;
  uint128 signed_unix_ms = 0;
  bool operator==(const ProvenOperator&) const = default;
};

struct PendingRequest {
  std::string request_id;
  std::string viewer_label;
  uint128 created_unix_ms = 0;
  bool test_only = false;
  // Kept on this device only: never shown or sent.
  std::optional<ProvenOperator> proven_operator = std::nullopt;
  bool operator==(const PendingRequest&) const = default;
};
core::JsonValue pending_request_to_json(const PendingRequest& r);

struct ClientStatus {
  std::string display_id;  // grouped for showing
  std::string public_key_hex;
  std::string fingerprint;
  std::string identity_source;  // "loaded" or "created"
  std::string session_token_fingerprint;
  std::string status;  // "waiting", "incoming", "accepted"
  std::optional<PendingRequest> pending_request;
  bool can_accept = false;
  bool can_reject = false;
  bool can_disconnect = false;
  bool signaling_ready = true;
  bool remote_desktop_ready = false;
  std::optional<std::string> secure_session_id;
  uint128 secure_expires_unix_ms = 0;
  bool channel_encrypted = false;
  bool screen_sharing = false;
  bool screen_missing = false;  // the host has no screen to share (no display)
  Permissions permissions;
  bool operator==(const ClientStatus&) const = default;
};
core::JsonValue client_status_to_json(const ClientStatus& s);
// Compact JSON text of the `client-status` payload.
std::string write_client_status(const ClientStatus& s);

}  // namespace hv::authentication
