/*
 * Judges from the time of a peer's last message whether the peer has gone silent, and whether a
 * session's end came with a lost connection. Both questions go through look(), which updates the
 * shared watch state, so asking either one also records an observation. Both pass it half the
 * limit as the threshold for keeping a silence, so it does not matter which of them sees that
 * silence end.
 */
#include "desktop/session/worker_pacing.hpp"

#include "core/log.hpp"

namespace hv::desktop {

namespace {

// The part of the silence limit after which a session's end is the connection's loss.
std::chrono::milliseconds loss_silence(std::chrono::milliseconds limit) { return limit / 2; }

}  // namespace

void PeerSilence::watch_from(SessionState& session, Time now) {
  watching_ = true;
  kept_silence_end_.reset();
  heard_unix_ms_ = session.link_activity->last_message_unix_ms.load();
  heard_at_ = now;
}

std::chrono::milliseconds PeerSilence::look(SessionState& session, Time now,
                                            std::chrono::milliseconds kept_from) {
  const std::uint64_t last = session.link_activity->last_message_unix_ms.load();
  if (!session.worker_running()) {
    watching_ = false;
    return std::chrono::milliseconds{0};
  }
  if (!watching_) {
    watch_from(session, now);
    return std::chrono::milliseconds{0};
  }
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - heard_at_);
  if (last == heard_unix_ms_) return silent;
  // A shorter silence leaves an earlier kept end in place. With a limit of 20 s, a message after
  // 12 s of silence sets it, while one after 3 s changes nothing.
  if (silent >= kept_from) kept_silence_end_ = now;
  heard_unix_ms_ = last;
  heard_at_ = now;
  return std::chrono::milliseconds{0};
}

bool PeerSilence::gone_silent(SessionState& session, Time now, std::chrono::milliseconds limit,
                              std::string_view log_text) {
  const auto silent = look(session, now, loss_silence(limit));
  if (silent < limit) return false;
  core::log_info("hv_desktop", log_text,
                 {{"silentMs", static_cast<std::uint64_t>(silent.count())}});
  return true;
}

bool PeerSilence::ended_after_silence(SessionState& session, Time now,
                                      std::chrono::milliseconds limit) {
  const auto loss = loss_silence(limit);
  if (look(session, now, loss) >= loss) return true;
  // Once look() has found no thread running, watching_ is false, so an end kept from that earlier
  // session does not count.
  return watching_ && kept_silence_end_ && now - *kept_silence_end_ < loss;
}

}  // namespace hv::desktop
