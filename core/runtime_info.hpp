#pragma once
// What is running (`BuildInfo`), the liveness reply (`BackendPing`) and the start-up
// clock, with the JSON forms the front end receives.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace hv::core {

struct BuildInfo {
  AppKind app_kind = AppKind::Velmarot;
  std::string app_name;
  std::string version;
  std::uint8_t phase = 0;
  std::string os;    // the operating system this build runs on: "linux"
  std::string arch;  // the build's processor architecture: "x86_64", "aarch64", ...
  bool debug = false;
};

// Version "0.1.0" (the command replaces it with the program's own), debug false.
BuildInfo runtime_info(AppKind kind, std::string_view app_name, std::uint8_t phase);
// Keys in order: appKind, appName, version, phase, os, arch, debug.
JsonValue to_json(const BuildInfo& info);

inline constexpr std::uint8_t kPingPhase = 36;

struct BackendPing {
  bool ok = true;
  std::string message;
  std::string backend;
  std::uint8_t phase = kPingPhase;
  uint128 elapsed_ms = 0;
  uint128 unix_ms = 0;
};

// ok, "pong", backend "cpp", phase 36 whatever the configuration says, and the wall
// clock's milliseconds since 1970 (0 before the epoch).
BackendPing ping_reply(uint128 elapsed_ms, const Clock& clock = system_clock());
// Keys in order: ok, message, backend, phase, elapsedMs, unixMs.
JsonValue to_json(const BackendPing& ping);

struct StartupClock {
  std::chrono::steady_clock::time_point start;
  std::optional<std::uint64_t> startup_ms;
};

StartupClock start_clock(const Clock& clock = system_clock());
// Stores (replacing any earlier value) and returns the milliseconds since the start.
std::uint64_t mark_startup(StartupClock& startup, const Clock& clock = system_clock());
// Milliseconds since the start, rounded down.
std::uint64_t elapsed_ms(const StartupClock& startup, const Clock& clock = system_clock());

}  // namespace hv::core
