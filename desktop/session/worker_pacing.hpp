#pragma once
// What the two worker loops share: their pause by activity mode, the watch for a silent
// peer, and the seams that tests set (shorter pauses, a forced transport).
#include <chrono>
#include <cstdint>
#include <functional>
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
};

// Watches the peer of a running session for silence. The time of its last message is
// watched for change on the steady clock, so a wall clock set forward or back makes no
// live peer look silent.
class PeerSilence {
 public:
  // True once the peer has sent nothing for `limit` while the session's thread ran (a
  // new message, or no thread running, starts the silence again); logs `log_text` then.
  bool gone_silent(SessionState& session, std::chrono::milliseconds limit,
                   std::string_view log_text);
  // Whether the peer had sent nothing for `limit` when the session's end was found: it is
  // silent that long now, or its latest message (a bye, say) came after such a silence.
  // The connection was lost then, whoever told of the end.
  bool was_silent_for(SessionState& session, std::chrono::milliseconds limit);

 private:
  struct Quiet {
    std::chrono::milliseconds under_way{0};
    // The silence that a message heard since the last look ended.
    std::chrono::milliseconds ended{0};
  };
  Quiet look(SessionState& session);

  bool watching_ = false;
  std::uint64_t heard_unix_ms_ = 0;
  std::chrono::steady_clock::time_point heard_at_{};
};

// A session whose peer had been silent for this part of the silence limit when its end
// was found was lost with the connection.
inline std::chrono::milliseconds link_lost_silence(const WorkerLoopOptions& options) {
  return options.peer_silence_limit / 2;
}

inline std::chrono::milliseconds worker_pause(const WorkerLoopOptions& options, ActivityMode mode) {
  return options.pause_unit * static_cast<long>(activity_mode_interval_secs(mode));
}

}  // namespace hv::desktop
