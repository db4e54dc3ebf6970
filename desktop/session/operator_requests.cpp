/*
 * Takes an operator's typed code through a chain of checks to a connection request on the
 * signaling server, and takes that request back again. Each step either ends the attempt or hands
 * over to the next: the local checks come first, then the directory lookup, the host key check,
 * the optional login and the request itself. A failure ends either as a status recorded for the
 * code, which is returned as a normal viewer state, or as an error text. The viewer lock is held
 * only for short reads and changes, never across a server call. The operator worker later follows
 * the recorded request and sends the parked unattended login.
 */
#include "desktop/session/operator_requests.hpp"

#include "authentication/identity.hpp"
#include "authentication/signed_text.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/book/viewer_book.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/session/operator_worker.hpp"
#include "desktop/session/unattended_access.hpp"
#include "desktop/signaling/directory.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

using ViewerOutcome = std::expected<ViewerState, std::string>;

// Takes the viewer lock itself through change_viewer_state, which also emits the new state, so
// callers must have released theirs.
ViewerOutcome record_lookup(const AppHandle& app, std::string_view code, PeerStatus status) {
  return change_viewer_state(
      app, [&](ViewerRuntime& v) { return record_device_lookup(v, code, status); });
}

// The user name is trimmed but the password is taken as typed: " ana " becomes "ana", while a
// password of blanks still counts as given. If either part is missing or empty there is no login
// at all.
std::optional<UnattendedLogin> unattended_login_of(const ConnectRequest& request) {
  if (!request.unattended_user || !request.unattended_password) return std::nullopt;
  const std::string user(core::utf8_trim(*request.unattended_user));
  if (user.empty() || request.unattended_password->empty()) return std::nullopt;
  return UnattendedLogin{user, *request.unattended_password};
}

// Called only for outcomes other than Online; an Online passed here would fall into the default
// and read as Unreachable.
PeerStatus lookup_status(LookupOutcome outcome) {
  switch (outcome) {
    case LookupOutcome::NoServer:
      return PeerStatus::NotDispatched;
    case LookupOutcome::NotFound:
      return PeerStatus::NotFound;
    case LookupOutcome::Offline:
      return PeerStatus::Offline;
    default:
      return PeerStatus::Unreachable;
  }
}

// The status to record for a failed login or request, or none when the failure is the
// user's to see.
std::optional<PeerStatus> recorded_failure(SignalError e, bool login) {
  // The same error can end differently by `login`, which is true for a failed operator_login and
  // false for a failed request. BadCredentials at login gives none, so the user reads the error
  // text, but on a request it is recorded as Unreachable. Busy and Forbidden go the other way
  // round.
  switch (e) {
    case SignalError::NotFound:
      return PeerStatus::NotFound;
    case SignalError::Offline:
      return PeerStatus::Offline;
    case SignalError::Busy:
      return login ? std::optional(PeerStatus::Unreachable) : std::nullopt;
    case SignalError::Forbidden:
      return login ? std::optional(PeerStatus::Unreachable) : std::nullopt;
    case SignalError::AuthRequired:
    case SignalError::RateLimited:
      return std::nullopt;
    case SignalError::BadCredentials:
      return login ? std::nullopt : std::optional(PeerStatus::Unreachable);
    default:
      return PeerStatus::Unreachable;
  }
}

// Reached only for request errors that recorded_failure leaves to the user. Busy is one of them
// too and falls into the default, so it writes no event.
void log_request_refusal(SignalError e) {
  switch (e) {
    case SignalError::Forbidden:
      core::log_info("security", "connection request denied: no customer access");
      break;
    case SignalError::AuthRequired:
      core::log_info("security", "connection request denied: operator login required");
      break;
    case SignalError::RateLimited:
      core::log_info("security", "connection request rate limited");
      break;
    default:
      break;
  }
}

// A recorded failure comes back as a viewer state, not as an error; only the unrecorded ones
// return the error text.
ViewerOutcome signal_failure(const AppHandle& app, std::string_view code, SignalError e,
                             bool login) {
  if (auto status = recorded_failure(e, login)) return record_lookup(app, code, *status);
  if (!login) log_request_refusal(e);
  return std::unexpected(std::string(signal_error_text(e)));
}

// The looked-up key must be the one the typed code is derived from, and the one pinned
// for the code when one is; the first verified key is pinned. A refused key ends the
// attempt with the status hostKeyRefused, which the front end tells in words.
std::optional<ViewerOutcome> refuse_unverified_host(const AppHandle& app, const std::string& code,
                                                    const std::optional<std::string>& key_hex) {
  std::array<std::uint8_t, 32> key{};
  // The order matters: `key` is filled by the decoding before the code is derived from it. A
  // lookup without a key is refused like one with a wrong key.
  if (!key_hex || !core::hex_decode_into(*key_hex, key) ||
      authentication::derive_display_id(key) != code) {
    core::log_warn("security", "looked-up host key does not match the code");
    return record_lookup(app, code, PeerStatus::HostKeyRefused);
  }
  // Declared outside the block so that the lock is gone before record_lookup takes it again.
  std::expected<HostKeyCheck, ViewerError> checked;
  {
    auto viewer = lock_viewer_state(app.state());
    if (!viewer) return std::unexpected(viewer.error());
    // The pin check gets the decoded bytes encoded anew, so the spelling of the looked-up string
    // does not matter.
    checked = check_host_key_pin(**viewer, code, core::hex_encode(key));
  }
  if (!checked) return std::unexpected(map_viewer_error_for_ipc(checked.error()));
  if (*checked == HostKeyCheck::Refused)
    return record_lookup(app, code, PeerStatus::HostKeyRefused);
  return std::nullopt;
}

constexpr int kWithdrawalAttempts = 5;

// Tells the server in the background that the request cancelled last is withdrawn, so
// that the host's dialog for it closes and an acceptance of it admits nobody. It is not
// kept for taking up again: the next connection is a new request the host decides anew.
void withdraw_cancelled_request(AppState& state) {
  std::optional<CancelledRequest> cancelled;
  if (auto viewer = lock_viewer_state(state)) {
    // Taking the request out under the lock means a second call finds nothing and cannot withdraw
    // it twice.
    cancelled = std::exchange((*viewer)->last_cancelled, std::nullopt);
  }
  if (!cancelled || cancelled->claim_secret.empty()) return;
  // The task owns its request and its own handle to the signaling client, so it does not depend on
  // this function's locals.
  state.background.start(
      "request withdrawal",
      [signaling = state.signaling, request = std::move(*cancelled)](std::stop_token stop) {
        const bool reached = retry_while_unreachable(stop, kWithdrawalAttempts, [&] {
          auto withdrawn =
              signaling->withdraw_connection_request(request.request_id, request.claim_secret);
          // Only Unreachable asks for another try. Any other error is an answer from the server
          // and ends the tries as reached.
          return !withdrawn && withdrawn.error() == SignalError::Unreachable;
        });
        if (!reached) {
          core::log_info("network", "bağlantı isteği sunucuda geri çekilemedi",
                         {{"requestId", request.request_id}});
        }
      });
}

}  // namespace

std::string viewer_label(std::string_view username, std::string_view device_name, bool unattended) {
  std::string label = unattended ? std::string(kUnattendedPrefix) : std::string();
  label += username.empty() ? kDefaultOperatorName : username;
  label += " · ";
  label += device_name;
  return label;
}

namespace {
// This device's signature on its request to `code`, when it has an identity: a host that
// this device operates a session with knows it is the same operator asking again.
std::optional<authentication::OperatorProof> operator_proof(AppState& state,
                                                            std::string_view code) {
  // Without a proof the request is still made, just unsigned.
  if (!state.client_part) return std::nullopt;
  auto host = lock_client_state(state);
  if (!host) return std::nullopt;
  return authentication::sign_operator_request((*host)->identity(), code, state.clock.unix_ms(),
                                               (*host)->random());
}
}  // namespace

ViewerOutcome connect_to_device(const AppHandle& app, const ConnectRequest& request) {
  AppState& state = app.state();
  if (has_hosted_session(state)) return std::unexpected(std::string(kConnectWhileHosting));
  const auto login = unattended_login_of(request);
  // The slot is overwritten even when there is no login, so one left by an earlier attempt cannot
  // be sent into this session.
  if (auto slot = state.pending_unattended_login.lock()) **slot = login;

  const auto code = authentication::normalize_display_id(request.target_id);
  if (code && state.client_part) {
    if (auto own = connection_code(state); own && *own == *code) {
      return std::unexpected(std::string(kOwnCode));
    }
  }
  if (!code) {
    // A typo of the user's, told to the user; no event for the security log.
    core::log_info("hv_desktop::viewer", "typed code is not a device code",
                   {{"length", request.target_id.size()}});
    return std::unexpected(std::string(ViewerError::invalid_id().user_text()));
  }

  // An attempt with an unattended login skips this and always makes a new request.
  if (!login) {
    MaybeViewerResult resumed;
    {
      auto viewer = lock_viewer_state(state);
      if (!viewer) return std::unexpected(viewer.error());
      resumed = resume_cancelled_request(**viewer, *code);
    }
    if (!resumed) return std::unexpected(map_viewer_error_for_ipc(resumed.error()));
    // Three results are possible: an error, no state when there is nothing to resume, or the
    // resumed state. The last is emitted here because this path does not go through
    // change_viewer_state.
    if (*resumed) {
      emit_viewer_status(app, **resumed);
      return std::move(**resumed);
    }
  }

  const auto found = DirectoryClient(state.config.network.api_url).find_device(*code);
  if (found.outcome != LookupOutcome::Online) {
    return record_lookup(app, *code, lookup_status(found.outcome));
  }
  // A value here ends the attempt, before any login or request is made.
  if (auto refused = refuse_unverified_host(app, *code, found.public_key_hex)) {
    return std::move(*refused);
  }

  std::string label;
  OperatorCredentials credentials;
  {
    // Label and credentials are copied under the lock so that the server calls below run without
    // it.
    auto viewer = lock_viewer_state(state);
    if (!viewer) return std::unexpected(viewer.error());
    label = viewer_label((*viewer)->book.username, (*viewer)->book.device_name, login.has_value());
    credentials = operator_credentials(**viewer);
  }
  std::optional<std::string> token;
  // With either credential empty the login is skipped and the request goes out without a token.
  if (!credentials.username.empty() && !credentials.password.empty()) {
    auto logged_in = state.signaling->operator_login(credentials.username, credentials.password);
    if (!logged_in) return signal_failure(app, *code, logged_in.error(), true);
    token = std::move(*logged_in);
  }
  auto created =
      state.signaling->create_connection_request(*code, label, token, operator_proof(state, *code));
  if (!created) return signal_failure(app, *code, created.error(), false);
  // Recording the id and claim secret is what lets the worker poll the request and, once accepted,
  // redeem it.
  return change_viewer_state(app, [&](ViewerRuntime& v) {
    return record_connection_request(v, *code, created->request_id, created->claim_secret);
  });
}

ViewerOutcome cancel_connection_request(const AppHandle& app) {
  AppState& state = app.state();
  // Cleared first, so that the worker has no login left to send whichever way the cancel goes on.
  if (auto slot = state.pending_unattended_login.lock()) (*slot)->reset();
  bool in_session = false;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return std::unexpected(viewer.error());
    // Copied out because both paths below take the viewer lock themselves.
    in_session = (*viewer)->session_id.has_value();
  }
  if (in_session) return disconnect_viewer_session(app);
  auto cancelled = change_viewer_state(app, cancel_pending_request, true);
  // The server is told only after the local cancel succeeded, and in the background, so the caller
  // gets its state without waiting.
  if (cancelled) withdraw_cancelled_request(state);
  return cancelled;
}

}  // namespace hv::desktop
