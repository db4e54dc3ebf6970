/*
 * Checks what get_perf_snapshot gathers from an application state: mode, start-up and up times,
 * memory, processor share and stream figures. The first two tests drive the shared test clock and
 * fill the state by hand, so exact values can be expected. The last one reads the real Linux
 * process figures and can only compare shares. A processor share needs an earlier sample, which
 * the state keeps between calls, so the order of snapshots matters.
 */
#include <gtest/gtest.h>

#include "desktop/state/perf.hpp"
#include "testing/cpu_load.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using platform::ProcessTimes;
using platform::SystemTimes;
using testing::test_clock;
using testing::TestApp;

// Stream figures that were never set come out as JSON null, not as zero. The first snapshot has no
// share either, but it leaves the sample that the second one is measured against.
TEST(PerfSnapshot, IdleWithoutStreamFigures) {
  TestApp t;
  // Start-up is marked before the clock moves, which gives startupMs 0 and puts the whole 1500 ms
  // into uptimeMs.
  core::mark_startup(**t.s().startup_clock.lock(), test_clock());
  test_clock().advance(std::chrono::milliseconds(1500));
  t.usage->memory_value = platform::MemoryCounters{64 * 1024 * 1024, 32 * 1024 * 1024};
  t.usage->process_value = ProcessTimes{1, 1};
  t.usage->system_value = SystemTimes{0, 100, 100};
  const PerfSnapshot first = get_perf_snapshot(t.s());
  EXPECT_EQ(payload_text(first),
            R"({"mode":"idle","startupMs":0,"uptimeMs":1500,"cpuPercent":null,)"
            R"("ramWorkingSetMb":64.0,"ramPrivateMb":32.0,"pollIntervalSecs":5,"fps":null,)"
            R"("latencyMs":null,"bitrateKbps":null,"pingMs":null,"packetLossPct":null,)"
            R"("budgets":{"maxFrameQueueHint":64,"idlePollSecs":5,"sessionPollSecs":1}})");

  // The process sum goes from 2 to 22 and the system sum from 200 to 400, so the share is 20 / 200
  // = 10 percent.
  t.usage->process_value = ProcessTimes{11, 11};
  t.usage->system_value = SystemTimes{0, 200, 200};
  EXPECT_EQ(get_perf_snapshot(t.s()).cpu_percent, 10.0f) << "the second snapshot has a share";
}

TEST(PerfSnapshot, ModeStartupAndStreamFiguresAreCopied) {
  TestApp t;
  testing::bring_host_to(t.s(), testing::HostStage::Session);
  test_clock().advance(std::chrono::milliseconds(250));
  // Marked 250 ms after the test's starting point, with 750 ms more to follow: start-up reads 250
  // and uptime 1000, because uptime counts from the start and not from the mark.
  core::mark_startup(**t.s().startup_clock.lock(), test_clock());
  test_clock().advance(std::chrono::milliseconds(750));
  **t.s().session.stream_stats.lock() = screen_capture::LinkStats{
      .rtt_ms = 40, .fps = 30, .kbps = 2500, .frame_delay_ms = 80, .loss_pct = 2};
  // Poisoned locks are still read.
  t.s().session.stream_stats.poison();
  t.s().startup_clock.poison();

  const PerfSnapshot snapshot = get_perf_snapshot(t.s());
  EXPECT_EQ(snapshot.mode, "session");
  EXPECT_EQ(snapshot.poll_interval_secs, 1u);
  EXPECT_EQ(snapshot.startup_ms, 250u);
  EXPECT_EQ(snapshot.uptime_ms, 1000u);
  EXPECT_EQ(snapshot.fps, 30u);
  EXPECT_EQ(snapshot.latency_ms, 80u);
  EXPECT_EQ(snapshot.bitrate_kbps, 2500u);
  EXPECT_EQ(snapshot.ping_ms, 40u);
  EXPECT_EQ(snapshot.packet_loss_pct, 2u);
  // No usage figures were given to this app, so memory and share stay empty while the rest of the
  // snapshot is filled.
  EXPECT_FALSE(snapshot.ram_working_set_mb || snapshot.cpu_percent) << "nothing measurable";
}

TEST(PerfSnapshot, CpuShareMovesWhenABusyThreadRuns) {
  auto source = std::shared_ptr<platform::ProcessUsageSource>(platform::make_linux_process_usage());
  TestApp t(core::AppKind::Velmarot, source);
  // This first call must come before the load, since it stores the sample that the busy share is
  // computed from.
  EXPECT_FALSE(get_perf_snapshot(t.s()).cpu_percent.has_value());

  // Busy for a further 300 ms of processor time, then idle while the system counts twice that.
  ASSERT_TRUE(testing::burn_process_time(*source, 3'000'000));
  const PerfSnapshot busy = get_perf_snapshot(t.s());
  ASSERT_TRUE(busy.cpu_percent.has_value());
  EXPECT_GT(*busy.cpu_percent, 0.0f);
  EXPECT_TRUE(busy.ram_working_set_mb.has_value());

  ASSERT_TRUE(testing::wait_for_system_time(*source, 6'000'000));
  const PerfSnapshot idle = get_perf_snapshot(t.s());
  ASSERT_TRUE(idle.cpu_percent.has_value());
  // Each snapshot covers only the time since the one before it, so the idle stretch is not mixed
  // with the burst.
  EXPECT_LT(*idle.cpu_percent, *busy.cpu_percent);
}

}  // namespace
}  // namespace hv::desktop
