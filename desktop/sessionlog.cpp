/*
 * Measures how long a session lasted and posts the figure as a statistic. The start leaves a
 * record in the slot, the end takes it out, and the post runs on a detached thread so that the
 * caller does not wait for it. A failure on the way drops the report, and the caller gets no
 * error.
 */
#include "desktop/sessionlog.hpp"

#include <chrono>
#include <string>

#include "core/log.hpp"
#include "desktop/shared_state.hpp"
#include "desktop/threads.hpp"

namespace hv::desktop {

void begin_session_log(SessionLogSlot& slot, const AppHandle& app, std::string_view role) {
  auto record = slot.lock();
  if (!record) return;
  **record = SessionLogRecord{app.state().clock.monotonic(), WeakAppHandle(app), std::string(role)};
}

void finish_session_log(AppState& state) {
  std::optional<SessionLogRecord> record;
  {
    auto slot = state.session_log.lock();
    if (!slot) return;
    // Taking the record out empties the slot, so a second call for the same session finds nothing
    // and cannot report it twice.
    record = std::exchange(**slot, std::nullopt);
  }
  if (!record) return;
  const auto elapsed = state.clock.monotonic() - record->started;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // The sign is tested first because a negative count cast to unsigned would pass as a huge
  // duration.
  if (seconds < 0 || static_cast<std::uint64_t>(seconds) < kMinReportedSessionSecs) return;
  spawn_detached("session report", [record = std::move(*record), seconds] {
    // The weak handle yields nothing once the app is gone, and the report is then dropped.
    if (auto app = record.app.lock()) {
      report_session_log(*app, record.role, static_cast<std::uint64_t>(seconds));
    }
  });
}

void report_session_log(const AppHandle& app, std::string_view role, std::uint64_t seconds) {
  auto code = connection_code(app.state());
  if (!code) return;
  const auto& poster = app.services().session_stats;
  if (!poster) return;
  auto members = core::JsonValue::object()
                     .set("role", core::JsonValue::string(std::string(role)))
                     .set("seconds", core::JsonValue::number(seconds))
                     .set("peer", core::JsonValue::null());
  if (auto r = poster->post(*code, members); !r) {
    core::log_info("network", "oturum istatistiği gönderilemedi", {{"error", r.error()}});
  }
}

}  // namespace hv::desktop
