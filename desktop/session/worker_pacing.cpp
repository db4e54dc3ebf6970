#include "desktop/session/worker_pacing.hpp"

#include "core/log.hpp"

namespace hv::desktop {

bool PeerSilence::gone_silent(SessionState& session, std::chrono::milliseconds limit,
                              std::string_view log_text) {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t last = session.link_activity->last_message_unix_ms.load();
  if (!session.worker_running() || last != heard_unix_ms_) {
    heard_unix_ms_ = last;
    heard_at_ = now;
    return false;
  }
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - heard_at_);
  if (silent < limit) return false;
  core::log_info("hv_desktop", log_text,
                 {{"silentMs", static_cast<std::uint64_t>(silent.count())}});
  return true;
}

}  // namespace hv::desktop
