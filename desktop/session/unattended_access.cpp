/*
 * Lets an operator into this host by username and password, with nobody accepting on the host. A
 * request whose label carries the unattended prefix is accepted at once, but with empty live
 * permissions and unattended_verified at false. The session then waits in runtime.pending until
 * its first message or the deadline decides it. Failed and expired waits add to a list of failure
 * times, and enough recent ones stop further accepts. The functions that take an
 * UnattendedRuntime& expect the caller to hold the lock on state.unattended.
 */
#include "desktop/session/unattended_access.hpp"

#include <algorithm>

#include "authentication/error.hpp"
#include "authentication/unattended.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/message_tags.hpp"
#include "desktop/link/link_records.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/state/session_notice.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

namespace auth = authentication;
using steady = std::chrono::steady_clock;

constexpr std::string_view kTarget = "hv_desktop";
constexpr std::string_view kSecurity = "security";

// The switch alone is not enough: without a stored verifier there is nothing to check a password
// against.
bool access_enabled(const UnattendedRuntime& runtime) {
  return runtime.store.config.enabled && !runtime.store.config.verifier.empty();
}

// Returns the id by value, so the client state is released before the caller locks the unattended
// runtime.
std::optional<std::string> secure_session_id(AppState& state) {
  auto host = lock_client_state(state);
  if (!host) return std::nullopt;
  return (*host)->secure_session_id();
}

// How long the operator has to fetch the refusal before the server closes the session
// and drops what it still holds of it.
constexpr auto kRefusalDeliveryTime = std::chrono::milliseconds(1500);

}  // namespace

// What an unattended session asks for. Admin is left out, so a correct password alone does not
// bring it.
auth::Permissions unattended_permissions() {
  return {.screen = true,
          .mouse = true,
          .keyboard = true,
          .files = true,
          .clipboard = true,
          .chat = true,
          .admin = false};
}

bool is_unattended_label(std::string_view label) { return label.starts_with(kUnattendedPrefix); }

// Drops old entries from the list as it counts, so even asking for the status changes the runtime.
// A failure exactly kUnattendedFailureWindow old no longer counts.
std::size_t count_recent_failures(UnattendedRuntime& runtime, steady::time_point now) {
  std::erase_if(runtime.failed_attempts,
                [now](steady::time_point t) { return now - t >= kUnattendedFailureWindow; });
  return runtime.failed_attempts.size();
}

void try_unattended_accept(const AppHandle& app, const auth::PendingRequest& request) {
  const std::string_view viewer_label = request.viewer_label;
  AppState& state = app.state();
  bool admitted = false;
  // A runtime that cannot be locked leaves admitted false. The lock ends with this block and is
  // not held during the accept below.
  if (auto runtime = state.unattended.lock()) {
    admitted = is_unattended_label(viewer_label) && access_enabled(**runtime) &&
               count_recent_failures(**runtime, state.clock.monotonic()) < kUnattendedFailureLimit;
  }
  // Must come before the flag and permissions are touched, or a second request would take them
  // away from the session already running.
  if (!admitted || viewer_session_active(state)) return;

  // Nothing of the session is released before the credentials are verified.
  state.session.unattended_verified->store(false);
  set_live_permissions(state.session, auth::Permissions{});
  auto accepted = accept_with_permissions(
      state, unattended_permissions(), {.shown_request_id = request.request_id, .required = false});
  if (!accepted) {
    // No wait begins on this path, so handle_unattended_auth would not get to set the flag back.
    state.session.unattended_verified->store(true);
    core::log_warn(kTarget, "gözetimsiz istek kabul edilemedi", {{"error", accepted.error()}});
    return;
  }
  if (!accepted->session_id) {
    state.session.unattended_verified->store(true);
    emit_client_status(app, accepted->status);
    return;
  }
  // Emptied again because the accept was given the full set. What it granted is kept in the
  // pending wait and goes live only after verification.
  set_live_permissions(state.session, auth::Permissions{});
  if (auto runtime = state.unattended.lock()) {
    begin_unattended_wait(**runtime, *accepted->session_id, viewer_label, accepted->granted,
                          state.clock.monotonic());
  }
  core::log_info(kSecurity, "gözetimsiz istek kabul edildi; şifre bekleniyor");
  emit_client_status(app, accepted->status);
}

// Replaces any earlier wait and drops the last session's notice. The label is kept without its
// prefix, since it is later shown in the notice and the session event.
void begin_unattended_wait(UnattendedRuntime& runtime, std::string_view session_id,
                           std::string_view label, const auth::Permissions& permissions,
                           steady::time_point now) {
  runtime.notice.reset();
  if (label.starts_with(kUnattendedPrefix)) label.remove_prefix(kUnattendedPrefix.size());
  runtime.pending =
      PendingUnattended{std::string(session_id), std::string(label), now, permissions};
}

namespace {

bool wait_ran_out(const PendingUnattended& pending, steady::time_point now) {
  return now - pending.started >= std::chrono::duration_cast<steady::duration>(kUnattendedWait);
}

// Ends the wait of `session_id` when it ran out, as a failed attempt: otherwise guessing
// could go on without limit by never answering.
bool close_wait_when_ran_out(UnattendedRuntime& runtime, std::string_view session_id,
                             steady::time_point now) {
  // Another session's wait is left alone, so a late call for an old id cannot end a newer wait.
  if (!runtime.pending || runtime.pending->session_id != session_id ||
      !wait_ran_out(*runtime.pending, now)) {
    return false;
  }
  runtime.failed_attempts.push_back(now);
  // Clearing the wait makes it count as one failure, whether the deadline check or a late message
  // finds it first.
  runtime.pending.reset();
  return true;
}

}  // namespace

// True at most once for a wait, since finding it expired also clears it; the caller that gets true
// has to end the session.
bool unattended_wait_expired(AppState& state, std::string_view session_id) {
  auto runtime = state.unattended.lock();
  if (!runtime) return false;
  return close_wait_when_ran_out(**runtime, session_id, state.clock.monotonic());
}

void end_expired_unattended_session(const AppHandle& app) {
  core::log_warn(kSecurity, "gözetimsiz bağlantı: şifre süresinde gelmedi");
  (void)respond_with_decision(app.state(), "disconnect", std::nullopt);
  end_hosted_session(app);
}

// One message decides the wait: a wrong tag or unreadable login counts as a failed attempt, just
// like a wrong password. Without a wait for this session nothing changes. The monotonic time
// measures the deadline; the unix time only goes into the notice.
Verification verify_unattended_message(UnattendedRuntime& runtime, std::string_view session_id,
                                       std::span<const std::uint8_t> message,
                                       steady::time_point now, std::uint64_t now_unix_ms) {
  if (!runtime.pending || runtime.pending->session_id != session_id) return {};
  // Credentials after the deadline are not looked at: the session ends as if none came.
  if (close_wait_when_ran_out(runtime, session_id, now)) {
    return {.outcome = VerifyOutcome::Expired, .notice = std::nullopt, .permissions = {}};
  }
  bool accepted = false;
  if (core::starts_with_tag(message, core::tags::kUnattendedLogin)) {
    const auto body = message.subspan(4);
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (auto login = parse_auth_message(text)) {
      accepted = auth::verify_unattended_password(runtime.store, login->username, login->password);
    }
  }
  // The wait is taken away whatever the result, so each accepted session gets a single try.
  // Another guess needs a new request, which has to pass the failure limit again.
  PendingUnattended pending = std::move(*runtime.pending);
  runtime.pending.reset();
  if (!accepted) {
    runtime.failed_attempts.push_back(now);
    return {.outcome = VerifyOutcome::Failed, .notice = std::nullopt, .permissions = {}};
  }
  // A correct login wipes the earlier failures, so the count towards the limit starts from zero.
  runtime.failed_attempts.clear();
  runtime.notice = UnattendedNotice{pending.session_id, pending.label, now_unix_ms};
  return {.outcome = VerifyOutcome::Verified,
          .notice = runtime.notice,
          .permissions = pending.permissions};
}

void handle_unattended_auth(const AppHandle& app, std::span<const std::uint8_t> message) {
  AppState& state = app.state();
  const auto session_id = secure_session_id(state);
  if (!session_id) return;
  Verification result;
  {
    // The lock covers only the decision; sending, closing and events happen after it is released.
    auto runtime = state.unattended.lock();
    if (!runtime) return;
    result = verify_unattended_message(**runtime, *session_id, message, state.clock.monotonic(),
                                       state.clock.unix_ms());
  }
  if (result.outcome == VerifyOutcome::Ignored) return;
  if (result.outcome == VerifyOutcome::Expired) {
    end_expired_unattended_session(app);
    return;
  }
  if (result.outcome == VerifyOutcome::Failed) {
    // The refusal goes out before the close, which then leaves 1500 ms for it to be fetched.
    send_unattended_result(state, 0);
    state.signaling->post_session_event(*session_id, "unattended.failed", "");
    core::log_warn(kSecurity, "gözetimsiz bağlantı reddedildi: kullanıcı adı veya şifre hatalı");
    (void)close_hosted_session(app, kRefusalDeliveryTime);
    return;
  }
  // Permissions go live before the flag turns true, so whoever sees the flag set does not find the
  // empty set still in place.
  set_live_permissions(state.session, result.permissions);
  state.session.unattended_verified->store(true);
  send_unattended_result(state, 1);
  // The permissions message waited for the verification; it goes out now.
  (void)send_permissions_frame(state, result.permissions);
  state.signaling->post_session_event(*session_id, "unattended.verified", result.notice->label);
  core::log_info(kSecurity, "gözetimsiz bağlantı doğrulandı", {{"label", result.notice->label}});
  update_session_notice(app);
  (void)app.events().emit("unattended-notice", to_json(*result.notice));
}

// The message is the tag and one byte, 1 for accepted and 0 for refused. A failed send is ignored
// and the caller carries on.
void send_unattended_result(AppState& state, std::uint8_t accepted) {
  core::ByteWriter w;
  const auto message = w.tag(core::tags::kUnattendedResult).u8(accepted).take();
  (void)send_on_current_channel(state, Role::Client, message);
}

std::expected<UnattendedStatus, std::string> unattended_status(AppState& state, bool autostart) {
  auto runtime = state.unattended.lock();
  if (!runtime) return std::unexpected(std::string(kUnattendedBusy));
  auto [username, enabled] = auth::unattended_summary((*runtime)->store);
  // The same limit as in try_unattended_accept: a count equal to it is already locked out, and the
  // lockout ends by itself as failures age.
  const bool locked_out =
      count_recent_failures(**runtime, state.clock.monotonic()) >= kUnattendedFailureLimit;
  return UnattendedStatus{enabled, std::move(username), autostart, locked_out};
}

// Without consent nothing is locked or stored. Only the store changes: failure times stay, and a
// session still waiting is checked against the new credentials.
std::expected<void, std::string> store_unattended_credentials(AppState& state,
                                                              std::string_view username,
                                                              std::string_view password,
                                                              bool consent) {
  if (!consent) return std::unexpected(std::string(kUnattendedConsentNeeded));
  auto runtime = state.unattended.lock();
  if (!runtime) return std::unexpected(std::string(kUnattendedBusy));
  if (auto set = auth::set_unattended_credentials((*runtime)->store, username, password); !set) {
    return std::unexpected(auth::map_auth_error_for_ipc(set.error()));
  }
  return {};
}

// Needs no consent, unlike storing. As there, a busy runtime or a store error comes back as text
// for the caller.
std::expected<void, std::string> clear_unattended_access(AppState& state) {
  auto runtime = state.unattended.lock();
  if (!runtime) return std::unexpected(std::string(kUnattendedBusy));
  if (auto cleared = auth::clear_unattended_credentials((*runtime)->store); !cleared) {
    return std::unexpected(auth::map_auth_error_for_ipc(cleared.error()));
  }
  return {};
}

}  // namespace hv::desktop
