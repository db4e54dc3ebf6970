#include "desktop/session/host_worker.hpp"

#include <malloc.h>

#include "authentication/channel_crypto.hpp"
#include "authentication/signed_text.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "desktop/exchange/session_exchange.hpp"
#include "desktop/media/stream_thread.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/session/sessionlog.hpp"
#include "desktop/session/teardown.hpp"
#include "desktop/session/unattended_access.hpp"
#include "desktop/signaling/directory.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

namespace auth = authentication;
constexpr std::string_view kTarget = "hv_desktop";

struct Proofs {
  std::optional<auth::PresenceProof> directory;
  auth::PresenceProof inbox;
};

void report_presence(const AppHandle& app, const auth::PresenceProof& proof) {
  AppState& state = app.state();
  const std::string word = DirectoryClient(state.config.network.api_url).report_presence(proof);
  bool changed = true;
  if (auto status = lock_directory_status(state)) {
    changed = **status != word;
    **status = word;
  }
  if (changed) {
    (void)app.events().emit("directory-status", to_json(DirectoryStatus{word}));
  }
}

// A host that quits leaves the directory, so that operators see it offline at once rather
// than once its presence has run out. Only after a presence the directory took; the
// quit waits on a server that does not answer no longer than these time-outs.
void leave_directory(AppState& state, std::chrono::milliseconds limit) {
  bool online = false;
  if (auto status = lock_directory_status(state)) online = **status == "online";
  if (!online) return;
  std::optional<auth::OfflineNotice> notice;
  if (auto host = lock_client_state(state)) notice = auth::build_offline_notice(**host);
  if (!notice) return;
  networking::HttpAgentSettings settings;
  settings.connect_timeout = settings.read_timeout = settings.request_deadline = limit;
  (void)DirectoryClient(state.config.network.api_url, networking::HttpAgent(settings))
      .withdraw_presence(*notice);
}

void emit_status(const AppHandle& app) {
  std::optional<auth::ClientStatus> status;
  if (auto host = lock_client_state(app.state())) status = (*host)->client_status_snapshot();
  if (status) emit_client_status(app, *status);
}

// Session end found by the loop: the operator's bye, the server's word or expiry.
void finish_found_session(const AppHandle& app, SessionEnd end) {
  reset_host_session(app);
  emit_status(app);
  tell_session_ended(app, end);
}

// Session end decided by the loop: ended as the user's Disconnect ends it (the server
// hears of it, and the operator, should it still hear, the bye), and told why.
void end_session_from_here(const AppHandle& app, SessionEnd end) {
  if (close_hosted_session(app, std::chrono::milliseconds(0))) {
    tell_session_ended(app, end);
  } else {
    finish_found_session(app, end);
  }
}

// Who asks while this device may host a session.
enum class Asker { NoSession, SessionOperator, Other };

Asker who_asks(AppState& state, const auth::InboxItem& item) {
  auto host = lock_client_state(state);
  if (!host || !std::holds_alternative<auth::RequestAccepted>((*host)->request_state())) {
    return Asker::NoSession;
  }
  return (*host)->is_session_operator(item) ? Asker::SessionOperator : Asker::Other;
}

void poll_inbox(const AppHandle& app, HostLoop& loop, const auth::PresenceProof& proof) {
  AppState& state = app.state();
  auto reply = state.signaling->poll_inbox(proof);
  if (!reply) {
    if (reply.error() == SignalError::Rejected) core::log_info(kTarget, "inbox proof rejected");
    return;
  }
  const Asker asker = *reply ? who_asks(state, **reply) : Asker::NoSession;
  // The session's own operator asking again (its program or its network died, and this
  // side may not notice for a while): the old session ends and the request is offered.
  if (asker == Asker::SessionOperator) {
    core::log_info(kTarget, "the session's operator asks again; its session ends",
                   {{"requestId", (*reply)->request_id}});
    end_session_from_here(app, SessionEnd::Lost);
  }
  // Another operator's request while a session runs here: its operator hears within seconds
  // that the computer is busy, and this device's user is not disturbed. The session may be
  // ending without this side having seen it yet, so it is declined only while a session
  // still runs after a grace period.
  if (asker == Asker::Other) {
    const auto now = std::chrono::steady_clock::now();
    if (loop.busy_candidate != (*reply)->request_id) {
      loop.busy_candidate = (*reply)->request_id;
      loop.busy_candidate_seen = now;
    } else if (now - loop.busy_candidate_seen >= loop.busy_grace) {
      decline_as_busy(state, (*reply)->request_id);
      loop.busy_candidate.clear();
    }
    return;
  }
  loop.busy_candidate.clear();
  bool changed = false;
  std::optional<auth::PendingRequest> pending;
  {
    auto host = lock_client_state(state);
    if (!host) return;
    changed = (*host)->offer_connection_request(*reply);
    if (changed) pending = (*host)->client_status_snapshot().pending_request;
  }
  if (!changed) return;
  emit_status(app);
  if (pending && !pending->test_only) try_unattended_accept(app, *pending);
}

enum class Watch { Running, Ended };

Watch watch_session(const AppHandle& app, HostLoop& loop, const std::string& session_id) {
  AppState& state = app.state();
  core::uint128 expiry = 0;
  if (auto host = lock_client_state(state)) {
    expiry = (*host)->client_status_snapshot().secure_expires_unix_ms;
  }
  RelayBridge& bridge = *state.session.relay_bridge;
  const auto asked_at = bridge.now();
  const bool bye = state.session.take_peer_bye();
  const std::uint64_t now = state.clock.unix_ms();
  // The server's "closed" ends the session whatever the link does; a live link only
  // bridges a status call that failed. An expiry of 0 means none. The operator's end
  // after a long silence of its link, or of this program while it stood still, is the
  // connection's loss: the operator's side gave up on it too.
  std::optional<SessionEnd> end;
  if (bye) {
    end = SessionEnd::Remote;
  } else if (auto open = state.signaling->session_status(session_id); open && !*open) {
    end = SessionEnd::Remote;
  } else if (expiry != 0 && now > expiry) {
    const bool live_link = bridge.relay_link_active() &&
                           state.session.link_activity->silence_ms(now) < kLiveLinkGraceMs;
    if (open.has_value() || !live_link) end = SessionEnd::Expired;
  }
  if (end == SessionEnd::Remote &&
      loop.operator_silence.ended_after_silence(state.session, state.clock.monotonic(),
                                                loop.options.peer_silence_limit)) {
    end = SessionEnd::Lost;
  }
  bridge.settle_link_end(end.has_value(), asked_at);
  // While the session runs the operator pings every 2 s, over its link or as envelopes:
  // an operator silent for the limit is gone (its process or its computer ended without
  // a bye), whatever the server still says about the session. The server and an operator
  // that may still hear are told, as when the user ends it.
  if (!end && loop.operator_silence.gone_silent(state.session, state.clock.monotonic(),
                                                loop.options.peer_silence_limit,
                                                "operator silent; session ended")) {
    end_session_from_here(app, SessionEnd::Lost);
    return Watch::Ended;
  }
  if (!end) return Watch::Running;
  bool ended = false;
  if (auto host = lock_client_state(state)) ended = (*host)->expire_secure_session(false, now);
  if (ended) finish_found_session(app, *end);
  return Watch::Ended;
}

// The channel of session `session_id` in the slot (a new one when the slot holds none or
// another session's) and the signed offer while it has not been posted.
std::optional<auth::HandshakeOffer> prepare_channel(AppState& state,
                                                    const std::string& session_id) {
  auto host = lock_client_state(state);
  if (!host) return std::nullopt;
  auto channel = state.session.secure_channel.lock();
  if (!channel) return std::nullopt;
  if (!**channel || (**channel)->session_id != session_id) {
    **channel = new_secure_channel(session_id, auth::generate_ephemeral_keypair(),
                                   state.session.relay_bridge, Role::Client);
  }
  SecureChannel& c = ***channel;
  if (c.peer_ready || c.offer_posted) return std::nullopt;
  auto offer =
      auth::build_handshake_offer(session_id, c.keys.public_hex, **host, state.clock.unix_ms());
  if (!offer) return std::nullopt;
  return std::move(*offer);
}

// False when the session ended before its thread could start.
bool start_stream(const AppHandle& app, std::shared_ptr<ChannelHandle> handle) {
  AppState& state = app.state();
  auto stop = make_shared_flag(false);
  if (!state.session.claim_worker(handle->session_id, stop)) return false;
  state.session.link_activity->last_message_unix_ms.store(state.clock.unix_ms());
  state.session.link_activity->bye_received.store(false);
  begin_session_log(state.session.session_log, app, kHostRole);
  auto exchange = std::make_shared<SessionExchange>(app, SessionLink{handle, Role::Client}, stop);
  StreamThreadStart start{
      .app = app,
      .signaling = state.signaling,
      .channel = std::move(handle),
      .stop = stop,
      .on_unattended_login =
          [app](std::span<const std::uint8_t> message) { handle_unattended_auth(app, message); },
      .on_other_message =
          [exchange](std::span<const std::uint8_t> message) { (void)exchange->offer(message); },
      .after_messages =
          [exchange] {
            (void)exchange->pass();
            return exchange->next_pass_in();
          },
      .on_end = [exchange] { exchange->end(); }};
  set_transfers_hosting(state, true);
  if (!core::spawn_detached("stream thread", [start = std::move(start)] {
        run_stream_thread(start);
        // The stream's pictures, gone with it, were kept by the allocator in this thread's
        // arena (a new one for many sessions' threads): give them back, so that a host
        // that serves session after session does not grow by a few pictures each time.
        ::malloc_trim(0);
      })) {
    core::log_warn(kTarget, "stream thread could not start");
  }
  return true;
}

void set_up_channel(const AppHandle& app, HostLoop& loop, const std::string& session_id) {
  AppState& state = app.state();
  auto offer = prepare_channel(state, session_id);
  // The server calls run on the channel out of its slot: commands never wait for them.
  auto taken = state.session.take_channel(session_id);
  if (!taken) return;
  const bool encrypted = client_channel_handshake(*state.signaling, *taken, std::move(offer));
  if (encrypted) {
    const auto ticket = state.session.relay_ticket_for(session_id);
    (void)select_transport(state.config.network.relay_url, *state.signaling, *taken, Role::Client,
                           ticket, loop.options.transport);
  }
  if (!state.session.return_channel(std::move(*taken)) || !encrypted) return;
  auto handle = current_channel_handle(state);
  if (!handle || handle->session_id != session_id) return;
  // An unattended session gets its permissions message once its credentials verify.
  if (state.session.unattended_verified->load()) {
    auth::Permissions granted;
    if (auto host = lock_client_state(state)) {
      granted = (*host)->client_status_snapshot().permissions;
    }
    (void)send_permissions_frame(state, granted);
  }
  stop_session_worker(state);
  loop.options.before_session_thread();
  if (!start_stream(app, std::move(handle))) return;
  loop.operator_silence.watch_from(state.session, state.clock.monotonic());
  if (auto host = lock_client_state(state)) {
    const bool secure = (*host)->secure_session_id().has_value();
    (*host)->set_channel_flags(secure, secure);
  }
  emit_status(app);
}

void watch_and_set_up(const AppHandle& app, HostLoop& loop) {
  AppState& state = app.state();
  std::optional<std::string> session_id;
  if (auto host = lock_client_state(state)) session_id = (*host)->secure_session_id();
  if (!session_id) return;
  if (watch_session(app, loop, *session_id) == Watch::Ended) return;
  if (unattended_wait_expired(state, *session_id)) {
    end_expired_unattended_session(app);
    return;
  }
  set_up_channel(app, loop, *session_id);
}

}  // namespace

void run_client_cycle(const AppHandle& app, HostLoop& loop) {
  AppState& state = app.state();
  const ActivityMode mode = activity_mode(state);
  Proofs proofs;
  {
    auto host = lock_client_state(state);
    if (!host) {
      core::log_warn(kTarget, "signal poll skipped", {{"error", host.error()}});
      ++loop.cycle;
      return;
    }
    const std::uint32_t every = mode == ActivityMode::Idle ? 6 : 3;
    if (loop.cycle % every == 0) proofs.directory = auth::build_presence(**host);
    proofs.inbox = auth::build_presence(**host);
  }
  if (proofs.directory) report_presence(app, *proofs.directory);
  poll_inbox(app, loop, proofs.inbox);
  watch_and_set_up(app, loop);
  ++loop.cycle;
}

void run_client_loop(const AppHandle& app, HostLoop loop) {
  const std::stop_token stop = loop.options.stop;
  while (!stop.stop_requested()) {
    run_client_cycle(app, loop);
    (void)core::sleep_unless_stopped(stop, worker_pause(loop.options, activity_mode(app.state())));
  }
  // After the last presence report and inbox poll of this thread: none follows it.
  leave_directory(app.state(), loop.options.leave_directory_limit);
}

}  // namespace hv::desktop
