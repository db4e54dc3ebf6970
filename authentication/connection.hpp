#pragma once
// The host's connection-request state: the one incoming request (idle, pending,
// accepted), the secure session the server granted, the granted permissions and the
// rotating session token. Every operation runs under the caller's host lock and changes
// memory only.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "authentication/error.hpp"
#include "authentication/identity.hpp"
#include "authentication/records.hpp"
#include "authentication/secret.hpp"
#include "core/clock.hpp"
#include "core/random.hpp"
#include "platform/data_protection.hpp"

namespace hv::authentication {

struct RequestIdle {
  bool operator==(const RequestIdle&) const = default;
};
struct RequestPending {
  PendingRequest request;
  bool deciding = false;  // the user's decision is on its way to the server
  bool operator==(const RequestPending&) const = default;
};
struct RequestAccepted {
  uint128 accepted_unix_ms = 0;
  PendingRequest request;
  bool operator==(const RequestAccepted&) const = default;
};
using RequestState = std::variant<RequestIdle, RequestPending, RequestAccepted>;

class ConnectionState {
 public:
  // Starts idle, without a secure session, with a fresh session token. `clock` and
  // `random` must outlive the state.
  ConnectionState(DeviceIdentity identity, const core::Clock& clock = core::system_clock(),
                  core::RandomSource& random = core::secure_random());

  // Idle + request: becomes pending (testOnly false), true. A pending non-test request
  // that the inbox no longer names, unless a decision on it is travelling: replaced by the
  // offered request, or dropped when none is offered (true). Otherwise the offer is
  // dropped, false.
  // A request's operator proof is verified here: the request keeps the device it proves.
  bool offer_connection_request(const std::optional<InboxItem>& item);
  // Whether `item` comes from the device that operates the accepted request's session: its
  // proof holds for this host, names the key that request proved, and was signed after the
  // session was admitted, by the host's clock, and after that request's own proof: a proof
  // made before the admission, passed on again, proves nothing new.
  bool is_session_operator(const InboxItem& item) const;
  std::expected<ClientStatus, AuthError> accept_connection_request();
  std::expected<ClientStatus, AuthError> reject_connection_request();
  std::expected<ClientStatus, AuthError> disconnect_session();
  // The request id when `decision` may be sent now ("accept"/"reject" while pending,
  // "disconnect" while accepted), never for a test request.
  std::optional<std::string> request_id_for_decision(std::string_view decision) const;
  // Marks the pending request as being decided while the decision travels to the
  // server, so that a poll which no longer lists it does not drop it meanwhile; false
  // when nothing is pending or a decision is already travelling. `end_decision` undoes
  // it when the decision did not reach the server.
  bool begin_decision();
  void end_decision();

  // Stores what the server's decision reply granted; clears both channel flags.
  void record_secure_session(std::string session_id, uint128 expires_unix_ms,
                             const Permissions& permissions);
  // Ends the secure session (and an accepted request, with a new token) unless
  // `only_when_expired` is set and `now_unix_ms` is not later than the expiry.
  bool expire_secure_session(bool only_when_expired, uint128 now_unix_ms);
  // Set by the host's session worker once the sealed channel and the stream run; the
  // screen counts as shared only while the granted permissions hold `screen` as well.
  void set_channel_flags(bool channel_encrypted, bool screen_sharing);
  // Set by the stream while the host has no screen it can open (no display), cleared once
  // it has one: the screen is then not being shared, and the status says why.
  void set_screen_missing(bool missing);
  // Replaces the granted permissions (after a permission update).
  void set_granted_permissions(const Permissions& permissions);

  std::optional<std::string> secure_session_id() const { return secure_session_id_; }
  std::string identity_public_key_hex() const { return identity_.public_key_hex(); }
  ClientStatus client_status_snapshot() const;

  const DeviceIdentity& identity() const { return identity_; }
  const core::Clock& clock() const { return *clock_; }
  core::RandomSource& random() const { return *random_; }
  const RequestState& request_state() const { return request_; }
  uint128 session_token_unix_ms() const { return token_unix_ms_; }

 private:
  void rotate_session_token();
  void clear_secure_session();

  const core::Clock* clock_;
  core::RandomSource* random_;
  RequestState request_;
  DeviceIdentity identity_;
  std::optional<std::string> secure_session_id_;
  uint128 secure_expires_unix_ms_ = 0;
  Secret32 session_token_;
  uint128 token_unix_ms_ = 0;
  bool channel_encrypted_ = false;
  bool screen_sharing_ = false;
  bool screen_missing_ = false;
  Permissions permissions_;
};

// Loads or creates the identity at `identity_path` and starts the state; the identity's
// error is returned unchanged.
std::expected<ConnectionState, AuthError> init_connection_state(
    const std::filesystem::path& identity_path, platform::DataProtector& protector,
    const core::Clock& clock = core::system_clock(),
    core::RandomSource& random = core::secure_random());

}  // namespace hv::authentication
