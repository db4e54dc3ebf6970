#include "desktop/session/operator_worker.hpp"

#include "authentication/channel_crypto.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/message_tags.hpp"
#include "core/threads.hpp"
#include "desktop/book/viewer_book.hpp"
#include "desktop/exchange/chat.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/link/link_records.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/session/host_worker.hpp"
#include "desktop/session/sessionlog.hpp"
#include "desktop/session/teardown.hpp"
#include "desktop/session/viewer_receive.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

namespace auth = authentication;
constexpr std::string_view kTarget = "hv_desktop";

void end_by_user(AppState& state);

struct OutstandingRequest {
  std::string request_id;
  std::string claim_secret;
};

std::optional<OutstandingRequest> first_outstanding_request(AppState& state) {
  auto viewer = lock_viewer_state(state);
  if (!viewer) return std::nullopt;
  for (const auto& entry : (*viewer)->book.entries) {
    if (entry.active_request_id) {
      return OutstandingRequest{*entry.active_request_id, (*viewer)->claim_secret.value_or("")};
    }
  }
  return std::nullopt;
}

void clear_operator_session(AppState& state) {
  if (auto slot = state.pending_unattended_login.lock()) (*slot)->reset();
  // The channel goes before the worker is stopped: a receive thread about to start then
  // either finds no channel or is stopped here.
  if (auto channel = state.session.secure_channel.lock()) (*channel)->reset();
  stop_session_worker(state);
  state.session.files_enabled->store(false);
  state.session.clipboard_enabled->store(false);
  state.session.chat_enabled->store(false);
  state.session.relay_bridge->clear_relay_link();
  state.session.reset_capture_settings();
}

void redeem(const AppHandle& app, const OutstandingRequest& request, const std::string& token) {
  AppState& state = app.state();
  auto keys = auth::generate_ephemeral_keypair();
  auto redeemed = state.signaling->redeem_session(request.request_id, token, keys.public_hex);
  if (!redeemed) {
    core::log_info(kTarget, "session redeem failed",
                   {{"error", std::string(signal_error_text(redeemed.error()))}});
    return;
  }
  const auto& session = redeemed->session;
  state.session.remember_relay_ticket(session.session_id, redeemed->relay_ticket);
  if (auto channel = state.session.secure_channel.lock()) {
    **channel = new_secure_channel(session.session_id, std::move(keys), state.session.relay_bridge,
                                   Role::Viewer);
  }
  state.session.files_enabled->store(session.permissions.files);
  state.session.clipboard_enabled->store(session.permissions.clipboard);
  state.session.chat_enabled->store(session.permissions.chat);
  (void)change_viewer_state(app, [&](ViewerRuntime& v) {
    return record_session_redeemed(v, request.request_id, session.session_id,
                                   session.expires_unix_ms, session.permissions);
  });
}

void poll_request(const AppHandle& app) {
  AppState& state = app.state();
  auto request = first_outstanding_request(state);
  if (!request) return;
  auto status = state.signaling->request_status(request->request_id, request->claim_secret);
  std::string word;
  if (status) {
    if (status->session_token) {
      redeem(app, *request, *status->session_token);
      return;
    }
    word = std::move(status->status);
  } else if (status.error() == SignalError::AuthRequired ||
             status.error() == SignalError::Forbidden) {
    // The server does not let this device follow the request (its claim secret is gone
    // or wrong) and never will: it ends as expired instead of being asked for ever.
    word = "expired";
  } else {
    return;
  }
  std::optional<ViewerState> changed;
  {
    auto viewer = lock_viewer_state(state);
    if (!viewer) return;
    auto outcome = apply_request_status(**viewer, request->request_id, word);
    if (!outcome) {
      (void)map_viewer_error_for_ipc(outcome.error());
      return;
    }
    changed = std::move(*outcome);
  }
  if (changed) emit_viewer_status(app, *changed);
}

// The closing of the operator's session, its snapshot saying what ended a session that
// was open (an outstanding request alone closes without a reason).
ViewerResult close_session_for(ViewerRuntime& viewer, SessionEnd end) {
  const bool open = viewer.session_id.has_value();
  auto closed = record_session_closed(viewer);
  if (closed && open) closed->session_end = end;
  return closed;
}

// Session end found by the loop: nobody is told but the front end, which learns what
// ended it.
void finish_found_session(const AppHandle& app, SessionEnd end) {
  clear_operator_session(app.state());
  (void)change_viewer_state(
      app, [end](ViewerRuntime& viewer) { return close_session_for(viewer, end); });
}

// This side ends the session: the host and the server are told, and the page learns what
// ended it.
std::expected<ViewerState, std::string> end_session_here(const AppHandle& app, SessionEnd end) {
  end_by_user(app.state());
  return change_viewer_state(
      app, [end](ViewerRuntime& viewer) { return close_session_for(viewer, end); }, true);
}

struct OpenSession {
  std::string session_id;
  core::uint128 expires_unix_ms = 0;
};

std::optional<OpenSession> open_session(AppState& state) {
  auto viewer = lock_viewer_state(state);
  if (!viewer || !(*viewer)->session_id) return std::nullopt;
  return OpenSession{*(*viewer)->session_id, (*viewer)->session_expires_unix_ms};
}

// The host's bye ends the session, and so does the server's "closed" whatever the link
// does: before the expiry the host closed it, after it the session expired. A live link
// bridges only a status call that failed after the expiry. An expiry of 0 means none.
// Nothing while the session goes on.
std::optional<SessionEnd> check_session(AppState& state, const OpenSession& session) {
  if (state.session.take_peer_bye()) return SessionEnd::Remote;
  auto open = state.signaling->session_status(session.session_id);
  const std::uint64_t now = state.clock.unix_ms();
  const bool before_expiry = session.expires_unix_ms == 0 || now <= session.expires_unix_ms;
  if (open && !*open) return before_expiry ? SessionEnd::Remote : SessionEnd::Expired;
  if (open || before_expiry) return std::nullopt;
  const bool link_alive = state.session.relay_bridge->relay_link_active() &&
                          state.session.link_activity->silence_ms(now) < kLiveLinkGraceMs;
  if (link_alive) return std::nullopt;
  return SessionEnd::Expired;
}

// The key pinned for the host the session's request went to; the pin store keeps it
// whatever happens to the host's entry in the book meanwhile.
std::optional<std::string> session_host_key(AppState& state) {
  auto viewer = lock_viewer_state(state);
  if (!viewer || !(*viewer)->current_host) return std::nullopt;
  return pinned_host_key(**viewer, *(*viewer)->current_host);
}

void send_unattended_login(AppState& state) {
  std::optional<UnattendedLogin> login;
  if (auto slot = state.pending_unattended_login.lock())
    login = std::exchange(**slot, std::nullopt);
  if (!login) return;
  const std::string body = auth_message_to_json({login->username, login->password});
  core::ByteWriter w;
  w.tag(core::tags::kUnattendedLogin);
  w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  const auto message = w.take();
  (void)send_on_current_channel(state, Role::Viewer, message);
}

// False when the session ended before its thread could start.
bool start_receive(const AppHandle& app, std::shared_ptr<ChannelHandle> handle) {
  AppState& state = app.state();
  auto stop = make_shared_flag(false);
  if (!state.session.claim_worker(handle->session_id, stop)) return false;
  state.session.link_activity->last_message_unix_ms.store(state.clock.unix_ms());
  state.session.link_activity->bye_received.store(false);
  begin_session_log(state.session.session_log, app, kControllerRole);
  set_transfers_hosting(state, false);
  ViewerReceiveStart start{app, std::move(handle), stop};
  if (!core::spawn_detached("viewer receive",
                            [start = std::move(start)] { run_viewer_receive(start); })) {
    core::log_warn(kTarget, "receive thread could not start");
  }
  return true;
}

enum class SetUp { Waiting, Running, Refused };

SetUp set_up_channel(const AppHandle& app, ViewerLoop& loop, const std::string& session_id) {
  AppState& state = app.state();
  // The host's device key pinned for this session's host; without one the channel key
  // cannot be checked and the session does not go on.
  const auto host_key = session_host_key(state);
  // The server calls run on the channel out of its slot: commands never wait for them.
  auto taken = state.session.take_channel(session_id);
  if (!taken) return SetUp::Waiting;
  bool encrypted = false;
  bool refused = !host_key;
  if (refused) {
    core::log_warn("security", "host channel key refused: no host key pinned");
  } else {
    encrypted = channel_handshake(*state.signaling, *taken, Role::Viewer, *host_key);
    refused = taken->peer_key_refused;
  }
  if (encrypted) {
    const auto ticket = state.session.relay_ticket_for(session_id);
    (void)select_transport(state.config.network.relay_url, *state.signaling, *taken, Role::Viewer,
                           ticket, loop.options.transport);
  }
  if (!state.session.return_channel(std::move(*taken))) return SetUp::Waiting;
  if (!encrypted) return refused ? SetUp::Refused : SetUp::Waiting;
  auto handle = current_channel_handle(state);
  if (!handle || handle->session_id != session_id) return SetUp::Waiting;
  send_unattended_login(state);
  stop_session_worker(state);
  loop.options.before_session_thread();
  if (!start_receive(app, std::move(handle))) return SetUp::Waiting;
  loop.host_silence.watch_from(state.session, state.clock.monotonic());
  return SetUp::Running;
}

void watch_session(const AppHandle& app, ViewerLoop& loop) {
  AppState& state = app.state();
  auto session = open_session(state);
  if (!session) return;
  // While the session runs the host answers a ping every 2 s, over its link or as
  // envelopes: a host silent for the limit is gone (its process or its computer ended
  // without a bye), whatever the server still says about the session. The server and a
  // host that may still hear are told, as when the user ends it.
  if (loop.host_silence.gone_silent(state.session, state.clock.monotonic(),
                                    loop.options.peer_silence_limit,
                                    "host silent; session ended")) {
    (void)end_session_here(app, SessionEnd::Lost);
    return;
  }
  const auto asked_at = state.session.relay_bridge->now();
  auto end = check_session(state, *session);
  state.session.relay_bridge->settle_link_end(end.has_value(), asked_at);
  if (end) {
    // The host's end after a long silence of its link, or of this program while it stood
    // still, is the connection's loss: the host's side gave up on it too.
    if (end == SessionEnd::Remote &&
        loop.host_silence.ended_after_silence(state.session, state.clock.monotonic(),
                                              loop.options.peer_silence_limit)) {
      end = SessionEnd::Lost;
    }
    finish_found_session(app, *end);
    return;
  }
  switch (set_up_channel(app, loop, session->session_id)) {
    case SetUp::Waiting:
      return;
    case SetUp::Refused:
      // A server that hands over a channel key the host did not sign could read the
      // session: it ends here, the server hears of it, and the user is told why.
      end_by_user(state);
      (void)change_viewer_state(app, record_host_key_refused, true);
      return;
    case SetUp::Running:
      break;
  }
  std::optional<ViewerState> snapshot;
  if (auto viewer = lock_viewer_state(state)) {
    const bool open = (*viewer)->session_id.has_value();
    (*viewer)->channel_encrypted = open;
    (*viewer)->screen_sharing = open;
    snapshot = viewer_state_snapshot(**viewer, ViewerStatus::SessionOpen);
  }
  if (!snapshot) return;
  capture_settings_snapshot(*state.session.capture_settings, *snapshot);
  emit_viewer_status(app, *snapshot);
}

std::optional<SessionEndReport> session_end_report(AppState& state) {
  std::optional<std::string> session_id;
  if (auto viewer = lock_viewer_state(state)) session_id = (*viewer)->session_id;
  if (!session_id) return std::nullopt;
  auto ticket = state.session.relay_ticket_for(*session_id);
  if (!ticket) {
    core::log_info("network", "oturum sonu bildirilemedi: relay bileti yok");
    return std::nullopt;
  }
  return SessionEndReport{*session_id, *ticket};
}

// Bye, local teardown first, then the server in the background.
void end_by_user(AppState& state) {
  send_bye(state, Role::Viewer);
  auto report = session_end_report(state);
  clear_operator_session(state);
  clear_chat_history(state);
  if (report) report_session_end_in_background(state, std::move(*report));
}

}  // namespace

void run_viewer_cycle(const AppHandle& app, ViewerLoop& loop) {
  poll_request(app);
  watch_session(app, loop);
}

void run_viewer_loop(const AppHandle& app, ViewerLoop loop) {
  const std::stop_token stop = loop.options.stop;
  while (!stop.stop_requested()) {
    run_viewer_cycle(app, loop);
    (void)core::sleep_unless_stopped(stop, worker_pause(loop.options, activity_mode(app.state())));
  }
}

std::expected<ViewerState, std::string> change_viewer_state(
    const AppHandle& app, const std::function<ViewerResult(ViewerRuntime&)>& operation,
    bool with_capture) {
  ViewerResult outcome;
  {
    auto viewer = lock_viewer_state(app.state());
    if (!viewer) return std::unexpected(viewer.error());
    outcome = operation(**viewer);
  }
  if (!outcome) return std::unexpected(map_viewer_error_for_ipc(outcome.error()));
  if (with_capture) capture_settings_snapshot(*app.state().session.capture_settings, *outcome);
  emit_viewer_status(app, *outcome);
  return std::move(*outcome);
}

std::expected<ViewerState, std::string> disconnect_viewer_session(const AppHandle& app) {
  if (viewer_session_active(app.state())) end_session_transfers_here(app, Role::Viewer);
  return end_session_here(app, SessionEnd::Local);
}

void end_viewer_session(const AppHandle& app) {
  AppState& state = app.state();
  if (auto slot = state.pending_unattended_login.lock()) (*slot)->reset();
  if (!viewer_session_active(state)) return;
  (void)disconnect_viewer_session(app);
}

void report_session_end(AppState& state) {
  auto report = session_end_report(state);
  if (!report) return;
  if (auto ended = state.signaling->end_session(report->session_id, report->relay_ticket); !ended) {
    core::log_info("network", "oturum sonu sunucuya bildirilemedi",
                   {{"failure", std::string(signal_error_name(ended.error()))}});
  }
}

void report_session_end_in_background(AppState& state, SessionEndReport report) {
  state.background.start("session end report", [signaling = state.signaling,
                                                report = std::move(report)](std::stop_token stop) {
    const bool reached = retry_while_unreachable(stop, kSessionEndAttempts, [&] {
      auto ended = signaling->end_session(report.session_id, report.relay_ticket);
      return !ended && ended.error() == SignalError::Unreachable;
    });
    if (reached) return;
    core::log_info("network", "oturum sonu sunucuya bildirilemedi",
                   {{"failure", std::string(signal_error_name(SignalError::Unreachable))}});
  });
}

}  // namespace hv::desktop
