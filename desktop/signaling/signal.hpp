#pragma once
// Client of the signalling server's HTTP interface under /v1/: the host's inbox poll
// and decisions, the operator's requests, login and redemption, session status, end,
// events and permission updates. Every call is one blocking request on the client's
// HTTP agent; failures are one `SignalError` kind.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authentication/identity.hpp"
#include "authentication/records.hpp"
#include "authentication/signed_text.hpp"
#include "core/clock.hpp"
#include "desktop/signaling/server_endpoint.hpp"
#include "desktop/signaling/signal_records.hpp"
#include "networking/http.hpp"

namespace hv::desktop {

enum class SignalError : std::uint8_t {
  NotFound = 0,
  Offline = 1,
  Busy = 2,
  Unreachable = 3,
  Rejected = 4,
  Expired = 5,
  Forbidden = 6,
  AuthRequired = 7,
  BadCredentials = 8,
  RateLimited = 9,
};

template <class T>
using SignalResult = std::expected<T, SignalError>;

// "NotFound" … "RateLimited", for logs.
std::string_view signal_error_name(SignalError e);
// The Turkish user text of a kind.
std::string_view signal_error_text(SignalError e);

// Calls `unreachable_try` (which answers whether it found the server unreachable) until
// the server is reached, at most `attempts` times, pausing 500 ms before the second try
// and twice as long before each next one. False when every try found the server
// unreachable; true when one reached it (an answer, or a refusal for good) or when
// `stop` came first.
bool retry_while_unreachable(std::stop_token stop, int attempts,
                             const std::function<bool()>& unreachable_try);

// Kind of an error reply: the body's `code` word when it is a known one, else the status.
SignalError map_error_reply(long status, std::string_view body);

struct CreatedRequest {
  std::string request_id;
  std::string claim_secret;  // 64 bytes; never log it
};

struct RequestStatusReply {
  std::string status;                        // the server's word, or "missing"
  std::optional<std::string> session_token;  // never log it
};

struct GrantedSession {
  std::string session_id;
  std::optional<std::string> relay_ticket;
  core::uint128 expires_unix_ms = 0;
  PermissionFlags permissions;
};

// The device's signed decision on a request at the clock's current time.
std::expected<authentication::SignedDecision, authentication::SignedTextError> sign_decision_now(
    const authentication::DeviceIdentity& identity, std::string_view request_id,
    std::string_view decision, const core::Clock& clock = core::system_clock());

// The two sides of a session, as the relay tickets that the server hands out name them.
enum class SessionSide { Host, Operator };

// Extra request headers.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class SignalingClient {
 public:
  // An empty base means no server is configured.
  explicit SignalingClient(std::string base,
                           networking::HttpAgent agent = networking::shared_http_agent());

  // The server's address and agent, for the session channel's own paths.
  const ServerEndpoint& server() const { return server_; }

  // The bearer header that proves a session's calls (envelopes, handshake, events,
  // permissions) come from one of its parties: the relay ticket this client was handed
  // for `side` by a decision or a redemption (either side when none is named). Empty when
  // it holds none.
  HeaderList session_auth(std::string_view session_id,
                          std::optional<SessionSide> side = std::nullopt) const;

  // Host: the pending request for this device, if any. Resent once at once after a
  // transport failure.
  SignalResult<std::optional<authentication::InboxItem>> poll_inbox(
      const authentication::PresenceProof& proof) const;

  // Operator: a new request to `display_id`; the token, when present and not empty, goes
  // in the body and as a bearer header; the proof, when present, tells the host which
  // device asks.
  SignalResult<CreatedRequest> create_connection_request(
      std::string_view display_id, std::string_view viewer_label,
      const std::optional<std::string>& operator_token,
      const std::optional<authentication::OperatorProof>& proof = std::nullopt) const;

  // Operator: the request's state. The request id must be an id text and the claim
  // secret (when not empty) 64 URL-safe characters, else nothing is sent (`Unreachable`).
  SignalResult<RequestStatusReply> request_status(std::string_view request_id,
                                                  std::string_view claim_secret) const;

  // Operator: withdraws its request (the claim secret proves it), so that the host no
  // longer sees it and an acceptance not yet taken up ends. The id and the secret must
  // have their URL forms, else nothing is sent (`Unreachable`).
  SignalResult<void> withdraw_connection_request(std::string_view request_id,
                                                 std::string_view claim_secret) const;
  // Host: sends a signed decision; an acceptance carries the granted permissions.
  // No session (nullopt) is the normal outcome of "reject" and "disconnect".
  SignalResult<std::optional<GrantedSession>> respond_to_request(
      const authentication::SignedDecision& decision,
      const std::optional<authentication::Permissions>& permissions) const;

  // Operator: a 64-character bearer token for the user. Never logs the password or token.
  SignalResult<std::string> operator_login(std::string_view username,
                                           std::string_view password) const;

  SignalResult<RedeemBody> redeem_session(std::string_view request_id,
                                          std::string_view session_token,
                                          std::string_view viewer_public_hex) const;

  // True only when the server knows the session and says it is open.
  SignalResult<bool> session_status(std::string_view session_id) const;

  // Also forgets the session's tickets.
  SignalResult<void> end_session(std::string_view session_id, std::string_view relay_ticket) const;

  // Fire and forget: nothing is reported or logged.
  void post_session_event(std::string_view session_id, std::string_view action,
                          std::string_view detail) const;

  // Host: new permissions for a running session, with a fresh presence proof.
  SignalResult<PermissionFlags> update_session_permissions(
      std::string_view session_id, const authentication::PresenceProof& proof,
      const authentication::Permissions& permissions) const;

 private:
  struct SessionTickets;
  void remember_ticket(const std::string& session_id, SessionSide side,
                       const std::optional<std::string>& ticket) const;

  ServerEndpoint server_;
  // Shared by copies of the client: each copy speaks for the same sessions.
  std::shared_ptr<SessionTickets> tickets_;
};

// Forms that identifiers and secrets must have before they are placed in a URL.
bool is_url_id(std::string_view id);          // 32 to 36 of hex digits and '-'
bool is_url_secret(std::string_view secret);  // exactly 64 of letters, digits, - . _ ~

}  // namespace hv::desktop
