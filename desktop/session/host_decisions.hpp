#pragma once
// What the host's user does with a connection request and a running session: the signed
// decision that carries each choice to the signalling server, and the commands built on
// it. Commands return the new `ClientStatus` (also emitted as `client-status`) or a
// user text.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "authentication/records.hpp"
#include "desktop/book/book_records.hpp"
#include "desktop/signaling/signal.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

using authentication::ClientStatus;
using authentication::Permissions;

inline constexpr std::string_view kAcceptWhileOperating =
    "Şu anda başka bir cihaza bağlısınız. Gelen bağlantıyı kabul etmek için önce o oturumu "
    "kapatın.";
inline constexpr std::string_view kNoOpenSession = "Açık oturum yok.";
inline constexpr std::string_view kRequestWithdrawn =
    "Bu bağlantı isteği geri çekildi ya da süresi doldu.";

// The accept command's reading of the user's choice: none gives the screen alone; any
// of mouse, keyboard, files, clipboard, chat brings the screen; admin alone brings
// nothing, and nothing at all without the screen.
Permissions normalize_accept_permissions(const std::optional<Permissions>& chosen);
// What both the user and the server allow (never wider than either), screen brought
// along by any other permission.
Permissions permission_intersection(const Permissions& chosen, const Permissions& answered);
// Sets the five live flags and the screen flag from `granted` (normalised first).
void set_live_permissions(SessionState& session, const Permissions& granted);

// The server's reply to a decision that was sent; the session when it granted one.
struct DecisionSent {
  std::optional<GrantedSession> session;
};
// Which request a decision may apply to.
struct DecisionScope {
  // The request the choice was shown for: a decision applies to no other, and is refused
  // with `kRequestWithdrawn` when that one is no longer there to decide.
  std::optional<std::string> shown_request_id;
  // Refused with the request-state text (instead of sending nothing) when no request is
  // in a state for the decision.
  bool required = false;
};

// None: no request is in a state that allows `word`. A user text when signing or the
// server failed, or when `scope` refuses.
std::expected<std::optional<DecisionSent>, std::string> respond_with_decision(
    AppState& state, std::string_view word, const std::optional<Permissions>& permissions,
    const DecisionScope& scope = {});

struct Accepted {
  ClientStatus status;
  std::optional<std::string> session_id;
  // What the session got: the choice, narrowed by the server's answer when it granted one.
  Permissions granted;
};
// The accept path of the command and of the unattended admission; does not emit.
std::expected<Accepted, std::string> accept_with_permissions(AppState& state,
                                                             const Permissions& chosen,
                                                             const DecisionScope& scope = {});

// Declines another operator's request while this device hosts a session, without showing
// it to the user: the server tells that operator that the computer is in another session.
// Failures are logged; the inbox offers the request again.
void decline_as_busy(AppState& state, std::string_view request_id);

// Ends the hosted session on this device and emits the new status; reports nothing.
void end_hosted_session(const AppHandle& app);
// Whether this device hosts a secure session now.
bool has_hosted_session(AppState& state);
// Tells the security log and the page (`session-ended`) that the hosted session ended,
// and what ended it.
void tell_session_ended(const AppHandle& app, SessionEnd end);
// Sends the bye when the session channel is ready, and waits up to `kByeFlushLimit` for
// the link to hand it to the system.
inline constexpr std::chrono::milliseconds kByeFlushLimit{1000};
void send_bye(AppState& state, Role own_role);
// The permissions message, normalised, with the sender role "client", on the current
// channel.
bool send_permissions_frame(AppState& state, const Permissions& permissions);

// The host's commands. Accept and reject apply to `shown_request_id` only, when given
// (the request the user saw); without a pending request reject touches nothing.
std::expected<ClientStatus, std::string> accept_connection(
    const AppHandle& app, const std::optional<Permissions>& permissions,
    const std::optional<std::string>& shown_request_id = std::nullopt);
std::expected<ClientStatus, std::string> reject_connection(
    const AppHandle& app, const std::optional<std::string>& shown_request_id = std::nullopt);
// The user's end of the session: its transfers end before the bye (at the counts both
// sides then show), it is torn down here, then the server is told in the background (a
// server that is down never keeps the session alive), and the page hears that this side
// ended it. Refused, touching nothing, without an accepted request.
std::expected<ClientStatus, std::string> disconnect_connection(const AppHandle& app);
// The same end, with the server told only after `report_delay`: the server drops the
// session's undelivered messages when it closes it, so a last word to the operator
// needs that long to arrive.
std::expected<ClientStatus, std::string> close_hosted_session(
    const AppHandle& app, std::chrono::milliseconds report_delay);
std::expected<ClientStatus, std::string> update_connection_permissions(
    const AppHandle& app, const Permissions& permissions);
std::expected<ClientStatus, std::string> get_client_status(AppState& state);

// Posts a signed decision until the server takes it or refuses it for good, on one of the
// state's background tasks: at most `kDecisionAttempts` tries, waiting longer after
// each, and none after the state's background work is stopped.
inline constexpr int kDecisionAttempts = 5;
void post_decision_in_background(AppState& state, authentication::SignedDecision decision,
                                 std::chrono::milliseconds first_delay);

}  // namespace hv::desktop
