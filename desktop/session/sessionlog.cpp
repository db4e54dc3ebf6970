/*
 * Times a session from a record kept in a shared slot and posts its length to the account server.
 * Beginning fills the slot; finishing empties it, measures the time on the same monotonic clock
 * and hands the post to a background task, so ending a session does not wait for the network.
 * Transport failures and refusals by the server both come back as text, which ends up in the log.
 */
#include "desktop/session/sessionlog.hpp"

#include <chrono>
#include <string>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {
// The report: {"role", "seconds", "peer": null} posted with the device's display ID (the
// workers record no peer). A failure is logged.
void report_session_log(SessionStatsPoster& poster, const std::string& display_id,
                        std::string_view role, std::uint64_t seconds) {
  if (auto r = poster.post(display_id, session_stats_members(role, seconds, std::nullopt)); !r) {
    core::log_info("network", "oturum istatistiği gönderilemedi", {{"error", r.error()}});
  }
}
}  // namespace

void begin_session_log(SessionLogSlot& slot, const AppHandle& app, std::string_view role) {
  auto record = slot.lock();
  if (!record) return;
  **record = SessionLogRecord{app.state().clock.monotonic(), WeakAppHandle(app), std::string(role)};
}

void finish_session_log(AppState& state) {
  std::optional<SessionLogRecord> record;
  {
    auto slot = state.session.session_log.lock();
    if (!slot) return;
    // Taking the record out under the lock means a second finish finds nothing, so one session is
    // not reported twice.
    record = std::exchange(**slot, std::nullopt);
  }
  if (!record) return;
  const auto elapsed = state.clock.monotonic() - record->started;
  // The cast drops fractions: 2.9 s becomes 2 and is not reported, 3.0 s becomes 3 and is.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // The sign is tested first, because a negative count cast to unsigned would pass as a huge
  // duration.
  if (seconds < 0 || static_cast<std::uint64_t>(seconds) < kMinReportedSessionSecs) return;
  auto app = record->app.lock();
  if (!app) return;
  auto code = connection_code(state);
  auto poster = app->services().session_stats;
  if (!code || !poster) return;
  // The task owns its poster, code and role, so it needs neither the record nor the app handle
  // once this function returns.
  state.background.start(
      "session report", [poster = std::move(poster), code = std::move(*code),
                         role = std::move(record->role), seconds](std::stop_token) {
        report_session_log(*poster, code, role, static_cast<std::uint64_t>(seconds));
      });
}

std::string account_failure_text(const AccountFailure& failure) {
  switch (failure.kind) {
    case AccountFailure::Kind::Unreachable:
      return "account server unreachable";
    case AccountFailure::Kind::Unreadable:
      return "account server reply unreadable";
    case AccountFailure::Kind::ErrorStatus:
      return "account server status " + std::to_string(failure.status);
  }
  // Reached only if the kind holds a value outside the cases above.
  return "account server failure";
}

namespace {

class AccountSessionStats final : public SessionStatsPoster {
 public:
  explicit AccountSessionStats(AccountClient client) : client_(std::move(client)) {}

  std::expected<void, std::string> post(std::string_view display_id,
                                        const core::JsonValue& members) override {
    auto reply = client_.account_post(client_.account_request_body("session", display_id, members));
    if (!reply) return std::unexpected(account_failure_text(reply.error()));
    // A reply that arrived can still carry a refusal, which counts as a failed post.
    if (auto refusal = account_reply_message(*reply)) return std::unexpected(*refusal);
    return {};
  }

 private:
  const AccountClient client_;
};

}  // namespace

std::shared_ptr<SessionStatsPoster> make_account_session_stats(AccountClient client) {
  return std::make_shared<AccountSessionStats>(std::move(client));
}

}  // namespace hv::desktop
