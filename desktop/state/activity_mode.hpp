/*
 * Gives each activity level its name and its interval in seconds, from 5 when idle down to 1 in a
 * session.
 */
#pragma once
// How busy the program is; paces both worker loops.
#include <array>
#include <cstdint>
#include <string_view>

namespace hv::desktop {

// The values index both tables below, so they must run from 0 without gaps and match the tables'
// order.
enum class ActivityMode : std::uint8_t { Idle = 0, Active = 1, Session = 2 };

inline constexpr std::array<std::string_view, 3> kActivityModeNames{"idle", "active", "session"};
inline constexpr std::array<std::uint64_t, 3> kActivityModeIntervalSecs{5, 2, 1};

constexpr std::string_view activity_mode_name(ActivityMode m) {
  return kActivityModeNames[static_cast<std::size_t>(m)];
}
constexpr std::uint64_t activity_mode_interval_secs(ActivityMode m) {
  return kActivityModeIntervalSecs[static_cast<std::size_t>(m)];
}

}  // namespace hv::desktop
