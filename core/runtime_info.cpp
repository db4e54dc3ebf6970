/*
 * Builds the records that say what is running and whether it answers, turns them into JSON, and
 * times the start-up. The time functions take the clock as a parameter, so a caller can supply its
 * own. start_clock must run first: its monotonic reading is the base that elapsed_ms subtracts,
 * and mark_startup stores that difference in the same StartupClock. Readings from two different
 * clocks must not be mixed, since their difference means nothing.
 */
#include "core/runtime_info.hpp"

namespace hv::core {

namespace {

// Fixed when the program is compiled, so a 32-bit x86 build reports "x86" even on a 64-bit
// machine.
constexpr std::string_view kBuildArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

}  // namespace

BuildInfo runtime_info(AppKind kind, std::string_view app_name, std::uint8_t phase) {
  // Filled by position: the values must keep the order in which BuildInfo declares its fields, and
  // swapped strings would still compile.
  return BuildInfo{kind,    std::string(app_name),   "0.1.0", phase,
                   "linux", std::string(kBuildArch), false};
}

JsonValue to_json(const BuildInfo& info) {
  return JsonValue::object()
      .set("appKind", JsonValue::string(app_kind_name(info.app_kind)))
      .set("appName", JsonValue::string(info.app_name))
      .set("version", JsonValue::string(info.version))
      .set("phase", JsonValue::number(info.phase))
      .set("os", JsonValue::string(info.os))
      .set("arch", JsonValue::string(info.arch))
      .set("debug", JsonValue::boolean(info.debug));
}

BackendPing ping_reply(uint128 elapsed_ms, const Clock& clock) {
  return BackendPing{true, "pong", "cpp", kPingPhase, elapsed_ms, clock.unix_ms()};
}

JsonValue to_json(const BackendPing& ping) {
  return JsonValue::object()
      .set("ok", JsonValue::boolean(ping.ok))
      .set("message", JsonValue::string(ping.message))
      .set("backend", JsonValue::string(ping.backend))
      .set("phase", JsonValue::number(ping.phase))
      .set("elapsedMs", JsonValue::number(ping.elapsed_ms))
      .set("unixMs", JsonValue::number(ping.unix_ms));
}

StartupClock start_clock(const Clock& clock) {
  return StartupClock{clock.monotonic(), std::nullopt};
}

std::uint64_t elapsed_ms(const StartupClock& startup, const Clock& clock) {
  return whole_ms(clock.monotonic() - startup.start);
}

std::uint64_t mark_startup(StartupClock& startup, const Clock& clock) {
  startup.startup_ms = elapsed_ms(startup, clock);
  return *startup.startup_ms;
}

}  // namespace hv::core
