#pragma once
// What the two worker loops share: their pause by activity mode, the watch for a silent
// peer, and the seams that tests set (shorter pauses, a forced transport).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "desktop/link/transport.hpp"
#include "desktop/state/activity_mode.hpp"
#include "desktop/state/session_state.hpp"

namespace hv::desktop {

struct WorkerLoopOptions {
  TransportOptions transport;
  // One pause unit: idle waits 5 units, a request under way 2, a session 1.
  std::chrono::milliseconds pause_unit{1000};
  // Ends the loop: a pause ends at once, a cycle under way is finished first.
  std::stop_token stop;
  // Called when a session's channel is sealed and back in its slot, just before the
  // session's thread starts (host: stream thread; operator: receive thread).
  std::function<void()> before_session_thread = [] {};
  // Either side ends a running session whose peer has sent nothing for this long (the
  // operator pings every 2 s and a live host answers each ping).
  std::chrono::milliseconds peer_silence_limit{20'000};
  // How long the host's offline notice, sent as its loop ends, may take: within the time the
  // program gives its threads to end when it quits.
  std::chrono::milliseconds leave_directory_limit{1500};
};

// Watches the peer of a running session for silence. The time of its last message is
// watched for change on the monotonic clock (`now`), so a wall clock set forward or back
// makes no live peer look silent. A silence counts from the look that last saw a change to
// the look that sees the next one: a stall of this program counts too, as its peer heard
// nothing from it meanwhile either.
class PeerSilence {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // The session's thread has just started: its peer's silence counts from `now`, even
  // should this program stand still before the loop's next look.
  void watch_from(SessionState& session, Time now);
  // True once the peer has sent nothing for `limit` while the session's thread ran (a
  // new message, or no thread running, starts the silence again); logs `log_text` then.
  bool gone_silent(SessionState& session, Time now, std::chrono::milliseconds limit,
                   std::string_view log_text);
  // Whether the session's end, found now, came with the connection's loss: the peer had
  // sent nothing for half of `limit`, and so had given up on this side or was about to.
  // It is silent that long now, or such a silence ended less than that long ago: the
  // messages that end a silence (a bye among them) may be read over several looks, as
  // after this program stood still.
  bool ended_after_silence(SessionState& session, Time now, std::chrono::milliseconds limit);

 private:
  // The silence under way now; a silence that a message ended is kept when it lasted
  // at least `kept_from`.
  std::chrono::milliseconds look(SessionState& session, Time now,
                                 std::chrono::milliseconds kept_from);

  bool watching_ = false;
  std::uint64_t heard_unix_ms_ = 0;
  Time heard_at_{};
  // When the latest kept silence of this session ended.
  std::optional<Time> kept_silence_end_;
};

inline std::chrono::milliseconds worker_pause(const WorkerLoopOptions& options, ActivityMode mode) {
  return options.pause_unit * static_cast<long>(activity_mode_interval_secs(mode));
}

}  // namespace hv::desktop
