#pragma once
// What the two worker loops share: their pause by activity mode and the seams that
// tests set (shorter pauses, a forced transport).
#include <chrono>
#include <functional>

#include "desktop/link/transport.hpp"
#include "desktop/state/activity_mode.hpp"

namespace hv::desktop {

struct WorkerLoopOptions {
  TransportOptions transport;
  // One pause unit: idle waits 5 units, a request under way 2, a session 1.
  std::chrono::milliseconds pause_unit{1000};
  // Asked before each cycle; the loop returns once it answers false.
  std::function<bool()> keep_running = [] { return true; };
  // Called when a session's channel is sealed and back in its slot, just before the
  // session's thread starts (host: stream thread; operator: receive thread).
  std::function<void()> before_session_thread = [] {};
  // The operator ends a running session whose host has sent nothing for this long (a
  // live host answers the operator's ping every 2 s).
  std::chrono::milliseconds peer_silence_limit{20'000};
};

inline std::chrono::milliseconds worker_pause(const WorkerLoopOptions& options, ActivityMode mode) {
  return options.pause_unit * static_cast<long>(activity_mode_interval_secs(mode));
}

}  // namespace hv::desktop
