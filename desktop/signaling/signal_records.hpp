#pragma once
// Reply bodies of the signalling server and the permission flags of its wire.
// Every reply record is read with `core::parse_record<T>(body)`: unknown keys are
// skipped, a repeated or missing required key refuses the document, null stands only
// for optional keys, and nothing but white space may follow the object.
#include <optional>
#include <string>
#include <vector>

#include "authentication/records.hpp"
#include "core/json.hpp"

namespace hv::desktop {

// The seven session permissions as the server reports them: the fields of
// `authentication::Permissions`, but every key defaults to false when read. (Request
// bodies carry the session's permissions, written with
// `authentication::permission_flags_to_value`.)
struct PermissionFlags : authentication::Permissions {};

// Reply of the inbox poll: the pending request addressed to this device, if any.
struct InboxBody {
  std::optional<authentication::InboxItem> request;
};

// One sealed message of the envelope-fetch reply, as the fetch step reads it: the form
// of `authentication::Envelope`, named "struct WireEnvelope" in reading errors.
struct WireEnvelope : authentication::Envelope {};

// Reply of the envelope fetch: the peer's envelopes in the server's order.
struct EnvelopeList {
  std::vector<WireEnvelope> envelopes;
};

// The same reply as the channel's receive step reads it ("struct List" of "struct Item").
namespace channel {
struct Item : authentication::Envelope {};
struct List {
  std::vector<Item> envelopes;
};
core::JsonResult<void> read_json(const core::JsonValue& v, Item& out);
core::JsonResult<void> read_json(const core::JsonValue& v, List& out);
}  // namespace channel

struct CreateBody {
  std::string request_id;
  std::string claim_secret;  // empty when the server gives none; never log it
  bool remote_desktop_ready = false;
};

struct StatusBody {
  bool found = false;
  std::string status;
  std::optional<std::string> session_token;  // never log it
};

struct DecisionBody {
  std::optional<std::string> session_id;
  std::optional<std::string> relay_ticket;
  core::uint128 expires_unix_ms = 0;
  PermissionFlags permissions;
};

struct PermissionsUpdateBody {
  PermissionFlags permissions;
};

struct RedeemedBody {
  std::string session_id;
  core::uint128 expires_unix_ms = 0;
  PermissionFlags permissions;
};

struct RedeemBody {
  RedeemedBody session;
  std::optional<std::string> relay_ticket;
};

struct SessionFlag {
  bool open = false;
};

struct SessionStatusBody {
  bool found = false;
  std::optional<SessionFlag> session;
};

struct ErrorBody {
  std::string code;
};

struct LoginBody {
  std::string token;  // bearer token; never log it
};

struct LookupResponse {
  bool found = false;
  bool online = false;
  std::optional<std::string> public_key_hex;  // the device's identity key, when found
};

struct HandshakeBody {
  std::optional<std::string> client_public_hex;
  std::optional<std::string> viewer_public_hex;
  // The host's signed offer of `client_public_hex`.
  std::optional<authentication::HandshakeOffer> client_offer;
};

core::JsonResult<void> read_json(const core::JsonValue& v, PermissionFlags& out);
core::JsonResult<void> read_json(const core::JsonValue& v, InboxBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, WireEnvelope& out);
core::JsonResult<void> read_json(const core::JsonValue& v, EnvelopeList& out);
core::JsonResult<void> read_json(const core::JsonValue& v, CreateBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, StatusBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, DecisionBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, PermissionsUpdateBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, RedeemedBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, RedeemBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, SessionFlag& out);
core::JsonResult<void> read_json(const core::JsonValue& v, SessionStatusBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, ErrorBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, LoginBody& out);
core::JsonResult<void> read_json(const core::JsonValue& v, LookupResponse& out);
core::JsonResult<void> read_json(const core::JsonValue& v, HandshakeBody& out);

}  // namespace hv::desktop
