#pragma once
// The host worker loop: keeps the device in the directory, polls the inbox for requests,
// admits unattended ones, watches the hosted session for its end and, once a session is
// granted, sets up the sealed channel, the transport, the permissions message and the
// stream thread. Everything it learns reaches the front end as `client-status`,
// `directory-status` and `session-ended`.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/session/worker_pacing.hpp"
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

// Past the session's expiry a live link keeps it while the peer's last message is
// younger than this.
inline constexpr std::uint64_t kLiveLinkGraceMs = 20'000;

// How long another operator's request waits while a session runs here before it is
// declined as busy: the session may be ending, its end not yet seen here.
inline constexpr std::chrono::milliseconds kBusyGrace{3'000};

struct HostLoop {
  WorkerLoopOptions options;
  std::uint32_t cycle = 0;
  PeerSilence operator_silence{};
  std::chrono::milliseconds busy_grace = kBusyGrace;
  // A request the inbox offered while a session ran here, and when it was first seen: it is
  // declined as busy once a session still runs `busy_grace` later.
  std::string busy_candidate = {};
  std::chrono::steady_clock::time_point busy_candidate_seen = {};
};

// One cycle without its pause; the cycle counter moves on.
void run_client_cycle(const AppHandle& app, HostLoop& loop);
// Cycles with their pauses until its stop is requested; then the device leaves the
// directory.
void run_client_loop(const AppHandle& app, HostLoop loop);

}  // namespace hv::desktop
