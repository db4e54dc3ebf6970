#include "desktop/session/worker_pacing.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace hv::desktop {

PeerSilence::Quiet PeerSilence::look(SessionState& session) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t last = session.link_activity->last_message_unix_ms.load();
  if (!session.worker_running()) {
    watching_ = false;
    return {};
  }
  Quiet quiet;
  if (watching_ && last == heard_unix_ms_) {
    quiet.under_way = duration_cast<milliseconds>(now - heard_at_);
    return quiet;
  }
  if (watching_) quiet.ended = duration_cast<milliseconds>(now - heard_at_);
  watching_ = true;
  heard_unix_ms_ = last;
  heard_at_ = now;
  return quiet;
}

bool PeerSilence::gone_silent(SessionState& session, std::chrono::milliseconds limit,
                              std::string_view log_text) {
  const auto silent = look(session).under_way;
  if (silent < limit) return false;
  core::log_info("hv_desktop", log_text,
                 {{"silentMs", static_cast<std::uint64_t>(silent.count())}});
  return true;
}

bool PeerSilence::was_silent_for(SessionState& session, std::chrono::milliseconds limit) {
  const Quiet quiet = look(session);
  return std::max(quiet.under_way, quiet.ended) >= limit;
}

}  // namespace hv::desktop
