/*
 * Pins the exact JSON of the build information and the ping reply, key order included, and the
 * arithmetic of the startup clock. Times come from a FakeClock moved by hand, so the expected
 * values are exact; the one reading of the real clock is held to an upper bound only.
 */
#include "core/runtime_info.hpp"

#include <gtest/gtest.h>

namespace hv::core {
namespace {

TEST(CoreRuntimeInfo, BuildInfoKeysInOrder) {
  struct Case {
    AppKind kind;
    const char* name;
    // An 8-bit number must be written as digits: 36 printed as a character would be '$'. The rows
    // also cover both ends of the range, 0 and 255.
    std::uint8_t phase;
    std::string json_start;
  } cases[] = {
      {AppKind::Velmarot, "Velmarot", 36,
       R"({"appKind":"velmarot","appName":"Velmarot","version":"0.1.0","phase":36,)"},
      {AppKind::Client, "C \"x\"", 0,
       R"({"appKind":"client","appName":"C \"x\"","version":"0.1.0","phase":0,)"},
      {AppKind::Viewer, "", 255,
       R"({"appKind":"viewer","appName":"","version":"0.1.0","phase":255,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInfo info = runtime_info(c.kind, c.name, c.phase);
    EXPECT_EQ(info.os, "linux");
    EXPECT_FALSE(info.debug);
    // arch depends on the build machine, so it is taken from info here and checked by value only
    // for x86_64 below.
    EXPECT_EQ(write_json(to_json(info)),
              c.json_start + R"("os":"linux","arch":")" + info.arch + R"(","debug":false})");
  }
#if defined(__x86_64__)
  EXPECT_EQ(runtime_info(AppKind::Velmarot, "V", 1).arch, "x86_64");
#endif
}

TEST(CoreRuntimeInfo, PingIsFixedApartFromTheTimes) {
  FakeClock clock;
  clock.set_unix_ms(1'700'000'000'123);
  // 2 to the power of 100 does not fit in 64 bits, so the JSON must carry all 31 digits
  // unshortened and unquoted.
  const uint128 big = static_cast<uint128>(1) << 100;
  BackendPing ping = ping_reply(big, clock);
  EXPECT_EQ(write_json(to_json(ping)),
            R"({"ok":true,"message":"pong","backend":"cpp","phase":36,)"
            R"("elapsedMs":1267650600228229401496703205376,"unixMs":1700000000123})");
  // A wall clock before 1970 reads as 0 and is no failure.
  clock.set_unix_ms(0);
  EXPECT_EQ(write_json(to_json(ping_reply(5, clock))),
            R"({"ok":true,"message":"pong","backend":"cpp","phase":36,"elapsedMs":5,"unixMs":0})");
}

TEST(CoreRuntimeInfo, StartupClockMeasuresWholeMilliseconds) {
  FakeClock clock;
  StartupClock startup = start_clock(clock);
  EXPECT_EQ(elapsed_ms(startup, clock), 0u);
  EXPECT_FALSE(startup.startup_ms.has_value());

  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(mark_startup(startup, clock), 250u);
  clock.advance(std::chrono::milliseconds(1000));
  // Marks count from the start, not from the previous mark: 250 + 1000 = 1250.
  EXPECT_EQ(mark_startup(startup, clock), 1250u);  // a second mark replaces the first
  EXPECT_EQ(startup.startup_ms, 1250u);
  clock.advance(std::chrono::milliseconds(5));
  EXPECT_EQ(elapsed_ms(startup, clock), 1255u);
  EXPECT_EQ(startup.startup_ms, 1250u);  // reading changes nothing

  // The real monotonic clock: right after the start, well under a second.
  StartupClock real = start_clock();
  EXPECT_LT(elapsed_ms(real), 1000u);
}

}  // namespace
}  // namespace hv::core
