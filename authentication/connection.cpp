/*
 * Moves one incoming request between idle, pending and accepted, and keeps the secure session's
 * data and the random token beside it. An inbox item becomes a pending request, accepting or
 * rejecting it settles it, and a disconnect or expiry takes an accepted one back to idle. The
 * session fields are filled separately by record_secure_session, which does not look at the
 * request. client_status_snapshot joins both halves into the status that the accept, reject and
 * disconnect calls return. Nothing here takes a lock, so callers must keep calls from overlapping.
 */
#include "authentication/connection.hpp"

#include "authentication/signed_text.hpp"
#include "core/log.hpp"

namespace hv::authentication {

namespace {
constexpr std::string_view kLogTarget = "hv_authentication::runtime";
}

ConnectionState::ConnectionState(DeviceIdentity identity, const core::Clock& clock,
                                 core::RandomSource& random)
    : clock_(&clock), random_(&random), identity_(std::move(identity)) {
  // request_ starts as RequestIdle, the variant's first alternative. The token has to be filled
  // here, since a snapshot may fingerprint it straight after construction.
  rotate_session_token();
}

void ConnectionState::rotate_session_token() {
  random_->fill(session_token_.mutable_bytes());
  token_unix_ms_ = clock_->unix_ms();
}

// Leaves request_ and the token alone; disconnect_session and expire_secure_session deal with
// those. The permissions must be reset too, because client_status_snapshot copies them without
// asking whether a session exists.
void ConnectionState::clear_secure_session() {
  secure_session_id_.reset();
  secure_expires_unix_ms_ = 0;
  channel_encrypted_ = false;
  screen_sharing_ = false;
  screen_missing_ = false;
  permissions_ = Permissions{};
}

bool ConnectionState::offer_connection_request(const std::optional<InboxItem>& item) {
  auto* pending = std::get_if<RequestPending>(&request_);
  // The inbox offers the oldest request still pending at the server: a pending request
  // it no longer names was withdrawn or ran out, whether or not another came meanwhile.
  const bool replaceable = pending && !pending->request.test_only && !pending->deciding &&
                           (!item || item->request_id != pending->request.request_id);
  // With "A" pending and replaceable, an offer of "B" takes its place, an offer of "A" changes
  // nothing and returns false, and no offer at all leads to idle below.
  if (item && (std::holds_alternative<RequestIdle>(request_) || replaceable)) {
    std::optional<ProvenOperator> proven;
    // A missing proof, or one that yields no operator, does not stop the request from becoming
    // pending. It stays without a proven operator, so is_session_operator answers false once it is
    // accepted.
    if (item->operator_proof) {
      proven = verify_operator_request(*item->operator_proof, identity_.display_id());
    }
    request_ = RequestPending{PendingRequest{item->request_id, item->viewer_label,
                                             item->created_unix_ms, false, std::move(proven)}};
    return true;
  }
  if (!item && replaceable) {
    request_ = RequestIdle{};
    return true;
  }
  return false;
}

bool ConnectionState::is_session_operator(const InboxItem& item) const {
  const auto* accepted = std::get_if<RequestAccepted>(&request_);
  if (!accepted || !accepted->request.proven_operator || !item.operator_proof) return false;
  const ProvenOperator& running = *accepted->request.proven_operator;
  // Example: admitted at 1000 on the host's clock with a proof signed at 1200 by a faster clock. A
  // proof of 1100 passes the first time test but fails the second; 1201 passes both. Equal times
  // are refused.
  const auto asking = verify_operator_request(*item.operator_proof, identity_.display_id());
  // Both times: an operator's clock ahead of the host's puts the admitting proof after the
  // admission.
  return asking && asking->public_key_hex == running.public_key_hex &&
         asking->signed_unix_ms > accepted->accepted_unix_ms &&
         asking->signed_unix_ms > running.signed_unix_ms;
}

// The deciding flag is not consulted, so this works both after begin_decision and without it.
std::expected<ClientStatus, AuthError> ConnectionState::accept_connection_request() {
  auto* pending = std::get_if<RequestPending>(&request_);
  if (!pending) return std::unexpected(AuthError::no_pending_request());
  // Moved out first: assigning request_ destroys the RequestPending that `pending` points into.
  // The next line then copies `request`, because the log call still reads it.
  PendingRequest request = std::move(pending->request);
  request_ = RequestAccepted{clock_->unix_ms(), request};
  core::log_info(kLogTarget,
                 "connection request accepted; granted permissions apply after encrypted channel",
                 {{"request_id", request.request_id}, {"test_only", request.test_only}});
  return client_status_snapshot();
}

std::expected<ClientStatus, AuthError> ConnectionState::reject_connection_request() {
  auto* pending = std::get_if<RequestPending>(&request_);
  if (!pending) return std::unexpected(AuthError::no_pending_request());
  PendingRequest request = std::move(pending->request);
  // The token and the secure session fields stay as they are; rotation belongs to the end of an
  // accepted request.
  request_ = RequestIdle{};
  core::log_info(kLogTarget, "connection request rejected",
                 {{"request_id", request.request_id}, {"test_only", request.test_only}});
  return client_status_snapshot();
}

std::expected<ClientStatus, AuthError> ConnectionState::disconnect_session() {
  auto* accepted = std::get_if<RequestAccepted>(&request_);
  if (!accepted) return std::unexpected(AuthError::no_accepted_session());
  // A copy, since the assignment below destroys the object `accepted` points to.
  const std::string request_id = accepted->request.request_id;
  request_ = RequestIdle{};
  clear_secure_session();
  // Has to come before the log call and the snapshot, so that both show the fingerprint of the new
  // token.
  rotate_session_token();
  core::log_info(kLogTarget, "session disconnected; session token rotated",
                 {{"request_id", request_id},
                  {"session_fingerprint", key_fingerprint(session_token_.bytes())}});
  return client_status_snapshot();
}

bool ConnectionState::begin_decision() {
  auto* pending = std::get_if<RequestPending>(&request_);
  // The flag serves as a guard in two places: it refuses a second decision here and keeps
  // offer_connection_request from replacing or dropping the request.
  if (!pending || pending->deciding) return false;
  pending->deciding = true;
  return true;
}

void ConnectionState::end_decision() {
  // Does nothing when the request has already been accepted, rejected or otherwise left the
  // pending state.
  if (auto* pending = std::get_if<RequestPending>(&request_)) pending->deciding = false;
}

std::optional<std::string> ConnectionState::request_id_for_decision(
    std::string_view decision) const {
  const PendingRequest* request = nullptr;
  if (decision == "accept" || decision == "reject") {
    if (auto* p = std::get_if<RequestPending>(&request_)) request = &p->request;
  } else if (decision == "disconnect") {
    if (auto* a = std::get_if<RequestAccepted>(&request_)) request = &a->request;
  }
  // An unknown decision word, or one that does not fit the current state, leaves `request` null
  // and ends here as well.
  if (!request || request->test_only) return std::nullopt;
  return request->request_id;
}

void ConnectionState::record_secure_session(std::string session_id, uint128 expires_unix_ms,
                                            const Permissions& permissions) {
  channel_encrypted_ = false;
  screen_sharing_ = false;
  // Cleared along with the channel flags, so a missing screen noted during an earlier session is
  // not reported for this one.
  screen_missing_ = false;
  permissions_ = permissions;
  secure_session_id_ = std::move(session_id);
  secure_expires_unix_ms_ = expires_unix_ms;
}

bool ConnectionState::expire_secure_session(bool only_when_expired, uint128 now_unix_ms) {
  if (!secure_session_id_) return false;
  // The expiry instant itself still counts as valid: with an expiry of 5000, a call at 5000
  // returns false and one at 5001 ends the session. Without only_when_expired the time is not
  // compared.
  if (only_when_expired && now_unix_ms <= secure_expires_unix_ms_) return false;
  clear_secure_session();
  // A pending request survives the end of the session, and the token then stays the same.
  if (std::holds_alternative<RequestAccepted>(request_)) {
    request_ = RequestIdle{};
    rotate_session_token();
  }
  return true;
}

void ConnectionState::set_channel_flags(bool channel_encrypted, bool screen_sharing) {
  channel_encrypted_ = channel_encrypted;
  screen_sharing_ = screen_sharing;
}

void ConnectionState::set_screen_missing(bool missing) { screen_missing_ = missing; }

void ConnectionState::set_granted_permissions(const Permissions& permissions) {
  // Withdrawing `screen` makes the next snapshot report no sharing although screen_sharing_ keeps
  // its value, so granting it again needs no new set_channel_flags call.
  permissions_ = permissions;
}

ClientStatus ConnectionState::client_status_snapshot() const {
  ClientStatus s;
  s.display_id = format_display_id(identity_.display_id());
  s.public_key_hex = identity_.public_key_hex();
  s.fingerprint = key_fingerprint(identity_.public_key());
  s.identity_source = std::string(identity_source_text(identity_.source()));
  s.session_token_fingerprint = key_fingerprint(session_token_.bytes());
  if (auto* p = std::get_if<RequestPending>(&request_)) {
    s.status = "incoming";
    s.pending_request = p->request;
    // Both stay true while a decision is travelling; begin_decision is what turns a second one
    // away.
    s.can_accept = s.can_reject = true;
  } else if (auto* a = std::get_if<RequestAccepted>(&request_)) {
    s.status = "accepted";
    s.pending_request = a->request;
    s.can_disconnect = true;
  } else {
    s.status = "waiting";
  }
  s.signaling_ready = true;
  // The setters store flags without checking for a session, so the flags and the expiry are masked
  // with this value.
  const bool secure = secure_session_id_.has_value();
  s.screen_missing = secure && screen_missing_;
  // A stream whose screen permission is withdrawn sends no picture: nothing is shared.
  s.remote_desktop_ready = secure && screen_sharing_ && permissions_.screen && !s.screen_missing;
  s.secure_session_id = secure_session_id_;
  s.secure_expires_unix_ms = secure ? secure_expires_unix_ms_ : 0;
  s.channel_encrypted = secure && channel_encrypted_;
  s.screen_sharing = s.remote_desktop_ready;
  s.permissions = permissions_;
  return s;
}

std::expected<ConnectionState, AuthError> init_connection_state(
    const std::filesystem::path& identity_path, platform::DataProtector& protector,
    const core::Clock& clock, core::RandomSource& random) {
  // The protector is used during this call alone, whereas the state keeps pointers to the clock
  // and the random source.
  auto identity = load_or_create_identity(identity_path, protector, clock, random);
  if (!identity) return std::unexpected(identity.error());
  return ConnectionState(std::move(*identity), clock, random);
}

}  // namespace hv::authentication
