/*
 * Carries out what the user of the controlled device decides about a connection request or a
 * hosted session: accept, reject, disconnect, or change permissions. A decision is signed under
 * the host lock, sent to the signaling server without it, and applied to the local state under a
 * new lock. The live permission flags, the relay link and the chat history sit in the shared
 * session state, which this device's operator session may use too, so most paths first check that
 * a request or hosted session exists. Successful changes are then emitted to the front end as a
 * status.
 */
#include "desktop/session/host_decisions.hpp"

#include <chrono>
#include <thread>
#include <variant>

#include "authentication/error.hpp"
#include "authentication/signed_text.hpp"
#include "core/log.hpp"
#include "core/message_tags.hpp"
#include "core/threads.hpp"
#include "desktop/exchange/chat.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/session/teardown.hpp"
#include "desktop/state/shared_state.hpp"
#include "screen_capture/permissions_frame.hpp"

namespace hv::desktop {

namespace {

namespace auth = authentication;
constexpr std::string_view kTarget = "hv_desktop";

// Tells whether a right is chosen that needs the screen along with it. Admin is left out, so admin
// alone does not bring the screen in.
bool any_but_screen_and_admin(const Permissions& p) {
  return p.mouse || p.keyboard || p.files || p.clipboard || p.chat;
}

std::expected<ClientStatus, std::string> snapshot(AppState& state) {
  auto host = lock_client_state(state);
  if (!host) return std::unexpected(host.error());
  return (*host)->client_status_snapshot();
}

// A request-state change under the host lock; the lock's text, or the change's error
// mapped for the front end.
template <class Change>
std::expected<ClientStatus, std::string> change_request_state(AppState& state, Change change) {
  // Declared outside the block so that the host lock is released before the error is mapped and
  // before callers emit the status.
  std::expected<ClientStatus, auth::AuthError> changed;
  {
    auto host = lock_client_state(state);
    if (!host) return std::unexpected(host.error());
    changed = change(**host);
  }
  if (!changed) return std::unexpected(auth::map_auth_error_for_ipc(changed.error()));
  return std::move(*changed);
}

// Passes the result through unchanged and emits only a success; after a failure the front end
// keeps the status it had.
std::expected<ClientStatus, std::string> emitted(const AppHandle& app,
                                                 std::expected<ClientStatus, std::string> r) {
  if (r) emit_client_status(app, *r);
  return r;
}

// The request that `word` may decide in this state, test requests included.
const auth::PendingRequest* request_for(const auth::ConnectionState& c, std::string_view word) {
  // A disconnect concerns a request already accepted; the other words concern one still pending.
  if (word == "disconnect") {
    const auto* accepted = std::get_if<auth::RequestAccepted>(&c.request_state());
    return accepted ? &accepted->request : nullptr;
  }
  const auto* pending = std::get_if<auth::RequestPending>(&c.request_state());
  return pending ? &pending->request : nullptr;
}

std::string no_request_text(std::string_view word) {
  return auth::map_auth_error_for_ipc(word == "disconnect" ? auth::AuthError::no_accepted_session()
                                                           : auth::AuthError::no_pending_request());
}

// The signed decision for the request that `word` may decide now; none when there is
// no such request (or it is a test request), a user text when signing fails or when the
// scope's request is not the one there now.
std::expected<std::optional<auth::SignedDecision>, std::string> sign_decision(
    AppState& state, std::string_view word, const DecisionScope& scope) {
  // Held to the end, so the request that is checked, the id that is signed and the begun decision
  // all belong to the same request.
  auto host = lock_client_state(state);
  if (!host) return std::unexpected(host.error());
  const auth::PendingRequest* request = request_for(**host, word);
  // The user decides on what the dialog showed. If it showed request A and B has since taken its
  // place, the ids differ and the answer is refused instead of going to B.
  if (scope.shown_request_id && (!request || request->request_id != *scope.shown_request_id)) {
    return std::unexpected(std::string(kRequestWithdrawn));
  }
  if (scope.required && !request) return std::unexpected(no_request_text(word));
  auto request_id = (*host)->request_id_for_decision(word);
  // Reached with a request present when it is a test request: there is nothing to sign or send,
  // yet the caller may go on with its local change.
  if (!request_id) return std::nullopt;
  auto signed_decision = sign_decision_now((*host)->identity(), *request_id, word, state.clock);
  if (!signed_decision) {
    return std::unexpected(std::string(auth::signed_text_error_text(signed_decision.error())));
  }
  // Begun only after signing worked, so a signing error leaves nothing to undo. If the delivery
  // fails, respond_with_decision takes it back with end_decision.
  if (word != "disconnect" && !(*host)->begin_decision()) {
    return std::unexpected(auth::map_auth_error_for_ipc(auth::AuthError::no_pending_request()));
  }
  return std::move(*signed_decision);
}

}  // namespace

// Makes the user's choice consistent before it is sent. No choice gives the screen alone; mouse
// alone becomes mouse and screen; admin without the screen becomes nothing at all; screen with
// admin stays as it is.
Permissions normalize_accept_permissions(const std::optional<Permissions>& chosen) {
  if (!chosen) return Permissions{.screen = true};
  Permissions p = *chosen;
  if (any_but_screen_and_admin(p)) {
    p.screen = true;
  } else if (!p.screen) {
    p = Permissions{};
  }
  return p;
}

// Keeps a right only when both sides have it: screen and mouse chosen against screen and files
// answered leaves the screen. Both inputs are normalised first so that they are compared in the
// same form.
Permissions permission_intersection(const Permissions& chosen, const Permissions& answered) {
  const Permissions a = screen_capture::normalise_permissions(chosen);
  const Permissions b = screen_capture::normalise_permissions(answered);
  return screen_capture::normalise_permissions(Permissions{
      .screen = a.screen && b.screen,
      .mouse = a.mouse && b.mouse,
      .keyboard = a.keyboard && b.keyboard,
      .files = a.files && b.files,
      .clipboard = a.clipboard && b.clipboard,
      .chat = a.chat && b.chat,
      .admin = a.admin && b.admin,
  });
}

// The flags are stored before the receivers are interrupted, so a receive thread that wakes up
// reads the new values. Admin has no flag among them.
void set_live_permissions(SessionState& session, const Permissions& granted) {
  const Permissions p = screen_capture::normalise_permissions(granted);
  session.mouse_enabled->store(p.mouse);
  session.keyboard_enabled->store(p.keyboard);
  session.files_enabled->store(p.files);
  session.clipboard_enabled->store(p.clipboard);
  session.chat_enabled->store(p.chat);
  session.screen_enabled->store(p.screen);
  // The receive thread lets go of what the operator may no longer hold.
  session.relay_bridge->interrupt_receivers();
}

// Has three outcomes: an error text, an empty value when there was nothing to send, and the
// server's reply. Callers must treat the empty value as success without a reply.
std::expected<std::optional<DecisionSent>, std::string> respond_with_decision(
    AppState& state, std::string_view word, const std::optional<Permissions>& permissions,
    const DecisionScope& scope) {
  auto decision = sign_decision(state, word, scope);
  if (!decision) return std::unexpected(decision.error());
  if (!*decision) return std::nullopt;
  // The host lock was released when sign_decision returned, so a slow server does not block other
  // users of the host state.
  auto reply = state.signaling->respond_to_request(**decision, permissions);
  if (!reply) {
    // Takes back the begun decision, so the request can be decided again after a failed delivery.
    if (auto host = lock_client_state(state)) (*host)->end_decision();
    return std::unexpected(std::string(signal_error_text(reply.error())));
  }
  return DecisionSent{std::move(*reply)};
}

std::expected<Accepted, std::string> accept_with_permissions(AppState& state,
                                                             const Permissions& chosen,
                                                             const DecisionScope& scope) {
  auto sent = respond_with_decision(state, "accept", chosen, scope);
  if (!sent) return std::unexpected(sent.error());
  // The state was unlocked during the exchange with the server, so the request may be gone by now;
  // accept_connection_request can therefore still refuse.
  auto host = lock_client_state(state);
  if (!host) return std::unexpected(host.error());
  if (auto accepted = (*host)->accept_connection_request(); !accepted) {
    return std::unexpected(auth::map_auth_error_for_ipc(accepted.error()));
  }
  std::optional<std::string> session_id;
  Permissions granted;
  // Null when nothing was sent, when the reply has no session, or when its id is empty. The user's
  // choice then applies directly, and no ticket or secure session is recorded.
  const GrantedSession* session = *sent && (*sent)->session && !(*sent)->session->session_id.empty()
                                      ? &*(*sent)->session
                                      : nullptr;
  if (session == nullptr) {
    granted = screen_capture::normalise_permissions(chosen);
    set_live_permissions(state.session, granted);
    (*host)->set_granted_permissions(granted);
  } else {
    // The answer can take rights away but not add any: if only the screen was chosen, a keyboard
    // right in the answer is dropped.
    granted = permission_intersection(chosen, session->permissions);
    set_live_permissions(state.session, granted);
    state.session.remember_relay_ticket(session->session_id, session->relay_ticket);
    (*host)->record_secure_session(session->session_id, session->expires_unix_ms, granted);
    session_id = session->session_id;
  }
  // The new session's chat starts empty.
  clear_chat_history(state);
  // The snapshot is taken last, under the same lock, so it already reflects the permissions and
  // session recorded above.
  return Accepted{(*host)->client_status_snapshot(), std::move(session_id), granted};
}

// Turns down a request by the id the caller gives, without touching the local request state or the
// session that is running. Failures are only logged, since no one here waits for a result.
void decline_as_busy(AppState& state, std::string_view request_id) {
  std::expected<auth::SignedDecision, auth::SignedTextError> decision;
  {
    // The lock is needed only for the signing identity and is dropped before the network call.
    auto host = lock_client_state(state);
    if (!host) return;
    decision = sign_decision_now((*host)->identity(), request_id, "busy", state.clock);
  }
  const std::string id(request_id);
  if (!decision) {
    core::log_warn(kTarget, "busy decline not signed",
                   {{"requestId", id},
                    {"error", std::string(auth::signed_text_error_text(decision.error()))}});
    return;
  }
  if (auto reply = state.signaling->respond_to_request(*decision, std::nullopt); !reply) {
    core::log_info(kTarget, "busy decline not delivered",
                   {{"requestId", id}, {"error", std::string(signal_error_name(reply.error()))}});
    return;
  }
  core::log_info(kTarget, "request declined: another session is running", {{"requestId", id}});
}

// Ends the session on this side only: unlike close_hosted_session it sends no bye and signs no
// disconnect. The session is reset even if the state change is then refused, in which case no
// status is emitted.
void end_hosted_session(const AppHandle& app) {
  reset_host_session(app);
  auto status = change_request_state(
      app.state(), [](auth::ConnectionState& c) { return c.disconnect_session(); });
  if (status) emit_client_status(app, *status);
}

// A device without a client part, or a lock that cannot be taken, counts as having no hosted
// session.
bool has_hosted_session(AppState& state) {
  if (!state.client_part) return false;
  auto host = lock_client_state(state);
  return host && (*host)->secure_session_id().has_value();
}

void tell_session_ended(const AppHandle& app, SessionEnd end) {
  const std::string_view reason = session_end_name(end);
  core::log_info("security", "oturum sonlandı", {{"reason", std::string(reason)}});
  (void)app.events().emit("session-ended", session_ended_payload(reason));
}

void send_bye(AppState& state, Role own_role) {
  // Comes before the bye, so the bridge already expects the end when the link closes. If the bye
  // cannot be sent, there is nothing to flush and the function returns.
  state.session.relay_bridge->expect_end();
  if (!send_on_current_channel(state, own_role, core::tags::kBye.bytes(), true)) return;
  // A link that queues its frames (WebSocket) drops what it still holds when it closes, and
  // the session's end closes it right after the bye.
  if (auto link = state.session.relay_bridge->current_relay_link()) {
    (void)link->flush(kByeFlushLimit);
  }
}

bool send_permissions_frame(AppState& state, const Permissions& permissions) {
  const auto message = screen_capture::encode_permissions_frame(permissions);
  return send_on_current_channel(state, Role::Client, message);
}

std::expected<ClientStatus, std::string> accept_connection(
    const AppHandle& app, const std::optional<Permissions>& permissions,
    const std::optional<std::string>& shown_request_id) {
  AppState& state = app.state();
  // The live flags and the relay link are shared with an operator session, so accepting during one
  // would overwrite its state.
  if (viewer_session_active(state)) return std::unexpected(std::string(kAcceptWhileOperating));
  const Permissions chosen = normalize_accept_permissions(permissions);
  // With required off, a missing request is not refused at signing; accept_connection_request
  // decides on it later. A shown id that no longer matches still stops the accept.
  auto accepted = accept_with_permissions(
      state, chosen, {.shown_request_id = shown_request_id, .required = false});
  if (!accepted) return std::unexpected(accepted.error());
  // The user's accept ends any wait for unattended credentials, only once it took effect:
  // a refused accept leaves a waiting unattended session as locked as it was.
  if (auto unattended = state.unattended.lock()) {
    (*unattended)->pending.reset();
    (*unattended)->notice.reset();
  }
  // The accept by the user takes the place of the unattended credentials, so input need not wait
  // for them.
  state.session.unattended_verified->store(true);
  emit_client_status(app, accepted->status);
  return accepted->status;
}

std::expected<ClientStatus, std::string> reject_connection(
    const AppHandle& app, const std::optional<std::string>& shown_request_id) {
  AppState& state = app.state();
  // The server is told first. If that fails the function returns here, with the local request
  // still pending and open to another try.
  auto sent = respond_with_decision(state, "reject", std::nullopt,
                                    {.shown_request_id = shown_request_id, .required = true});
  if (!sent) return std::unexpected(sent.error());
  // The session state is touched only when a request was pending here: without one it
  // may belong to this device's operator session.
  auto status = change_request_state(
      state, [](auth::ConnectionState& c) { return c.reject_connection_request(); });
  if (!status) return std::unexpected(status.error());
  // Runs only after the state change succeeded, and switches every live permission off before the
  // link is dropped.
  for (const auto* flag : state.session.live_permission_flags()) (*flag)->store(false);
  state.session.relay_bridge->clear_relay_link();
  clear_chat_history(state);
  return emitted(app, std::move(status));
}

std::expected<ClientStatus, std::string> disconnect_connection(const AppHandle& app) {
  // Transfers are ended while the session's channel still exists; close_hosted_session then says
  // bye and resets it.
  if (has_hosted_session(app.state())) end_session_transfers_here(app, Role::Client);
  auto status = close_hosted_session(app, std::chrono::milliseconds(0));
  // Reported only after a successful close, so a disconnect without an accepted session raises no
  // event.
  if (status) tell_session_ended(app, SessionEnd::Local);
  return status;
}

// The order matters: the decision is signed while the request is still accepted, the bye goes out
// while there is still a channel, and only then is the session reset. The server hears of it last,
// in the background, so the local end does not wait for the network.
std::expected<ClientStatus, std::string> close_hosted_session(
    const AppHandle& app, std::chrono::milliseconds report_delay) {
  AppState& state = app.state();
  // Refused without an accepted request: the shared session state may then belong to
  // this device's operator session.
  auto decision = sign_decision(state, "disconnect", {.shown_request_id = {}, .required = true});
  if (!decision) return std::unexpected(decision.error());
  send_bye(state, Role::Client);
  reset_host_session(app);
  auto status =
      change_request_state(state, [](auth::ConnectionState& c) { return c.disconnect_session(); });
  // The decision is empty for an accepted test request, which has nothing to report to the server.
  if (status && *decision) {
    post_decision_in_background(state, std::move(**decision), report_delay);
  }
  return emitted(app, std::move(status));
}

std::expected<ClientStatus, std::string> update_connection_permissions(
    const AppHandle& app, const Permissions& permissions) {
  AppState& state = app.state();
  const Permissions chosen = screen_capture::normalise_permissions(permissions);
  std::string session_id;
  auth::PresenceProof proof;
  {
    // The id and the proof are copied out under one lock, so they fit together, and the lock is
    // released before the server is asked.
    auto host = lock_client_state(state);
    if (!host) return std::unexpected(host.error());
    auto id = (*host)->secure_session_id();
    if (!id) return std::unexpected(std::string(kNoOpenSession));
    session_id = *id;
    proof = auth::build_presence(**host);
  }
  auto answered = state.signaling->update_session_permissions(session_id, proof, chosen);
  if (!answered) return std::unexpected(std::string(signal_error_text(answered.error())));
  // Until the server has answered nothing changes locally, so an error above leaves the old
  // permissions in force. What is then applied, recorded and sent to the other side is the same
  // narrowed set.
  const Permissions granted = permission_intersection(chosen, *answered);
  set_live_permissions(state.session, granted);
  if (auto host = lock_client_state(state)) (*host)->set_granted_permissions(granted);
  (void)send_permissions_frame(state, granted);
  return emitted(app, snapshot(state));
}

std::expected<ClientStatus, std::string> get_client_status(AppState& state) {
  return snapshot(state);
}

// Returns at once; the work runs as a background job. The job holds its own copy of the signaling
// pointer and the decision and does not refer back to the state.
void post_decision_in_background(AppState& state, auth::SignedDecision decision,
                                 std::chrono::milliseconds first_delay) {
  state.background.start(
      "decision post", [signaling = state.signaling, decision = std::move(decision),
                        first_delay](std::stop_token stop) {
        // A stop during the first delay ends the job with the decision unsent and nothing logged.
        if (!core::sleep_unless_stopped(stop, first_delay)) return;
        const bool reached = retry_while_unreachable(stop, kDecisionAttempts, [&] {
          auto reply = signaling->respond_to_request(decision, std::nullopt);
          // Only an unreachable server leads to another try. A refusal counts as reached, since
          // sending the same decision again would not change the answer.
          return !reply && reply.error() == SignalError::Unreachable;
        });
        if (reached) return;
        core::log_info(kTarget, "karar sunucuya iletilemedi",
                       {{"decision", decision.decision}, {"requestId", decision.request_id}});
      });
}

}  // namespace hv::desktop
