/*
 * Checks the processor share and memory figures that sample_process_usage derives from a usage
 * source, and the names and poll intervals of the activity modes. The share is the growth of
 * process time divided by the growth of system time since the sample kept in a CpuSampleSlot. Each
 * test therefore passes one slot through a series of calls, and the order of those calls decides
 * the result. Most figures come from a fake source; the last test uses the real Linux one.
 */
#include "desktop/state/perf.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "desktop/state/activity_mode.hpp"
#include "platform/fake/fake_process_usage.hpp"
#include "testing/cpu_load.hpp"

namespace hv::desktop {
namespace {

using platform::FakeProcessUsage;
using platform::ProcessTimes;
using platform::SystemTimes;

TEST(PerfActivityMode, NamesAndIntervals) {
  EXPECT_EQ(activity_mode_name(ActivityMode::Idle), "idle");
  EXPECT_EQ(activity_mode_name(ActivityMode::Active), "active");
  EXPECT_EQ(activity_mode_name(ActivityMode::Session), "session");
  EXPECT_EQ(activity_mode_interval_secs(ActivityMode::Idle), kIdlePollSecs);
  EXPECT_EQ(activity_mode_interval_secs(ActivityMode::Active), 2u);
  EXPECT_EQ(activity_mode_interval_secs(ActivityMode::Session), kSessionPollSecs);
}

// The steps share one slot and build on each other, so moving or removing one changes what the
// later ones are measured against.
TEST(PerfCpuShare, ComputedAgainstThePreviousSample) {
  struct Step {
    const char* name;
    ProcessTimes process;
    SystemTimes system;
    std::optional<float> expected;
  };
  // In the second step the process sum grows by 100 and the system sum by 400, which gives 25
  // percent. In the fourth the process grows by far more than the 200 the system counted, so the
  // result is held at 100. In the last, both sums pass the 64-bit limit and stay at the maximum;
  // wrapped, they would be as small as 4 and 6 and look like time running backwards.
  const Step steps[] = {
      {"first sample: none", {100, 100}, {0, 1000, 1000}, std::nullopt},
      {"a quarter of all time", {150, 150}, {0, 1200, 1200}, 25.0f},
      {"system time unchanged: none", {200, 200}, {0, 1200, 1200}, std::nullopt},
      {"more than the system counted: capped", {1000, 1000}, {0, 1300, 1300}, 100.0f},
      {"process time went down: 0", {0, 0}, {0, 1400, 1400}, 0.0f},
      {"sums saturate instead of wrapping", {~0ULL, 5}, {0, ~0ULL, 7}, 100.0f},
  };
  FakeProcessUsage source;
  CpuSampleSlot slot;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    source.process_value = s.process;
    source.system_value = s.system;
    auto usage = sample_process_usage(source, slot);
    EXPECT_EQ(usage.cpu_percent, s.expected);
  }
}

// A failed query gives an empty figure for that call only and must not disturb the slot, or the
// next good call would have nothing to compare with.
TEST(PerfCpuShare, FailedTimeQueriesKeepTheSampleAndMemoryIsInMib) {
  FakeProcessUsage source;
  CpuSampleSlot slot;
  source.memory_value = platform::MemoryCounters{3 * 1024 * 1024, 512 * 1024};
  source.process_value = ProcessTimes{0, 0};
  source.system_value = SystemTimes{0, 100, 100};
  auto usage = sample_process_usage(source, slot);
  // Bytes are divided by 1024 * 1024 and fractions are kept: 512 * 1024 bytes read as 0.5.
  EXPECT_EQ(usage.working_set_mb, 3.0);
  EXPECT_EQ(usage.private_mb, 0.5);

  source.memory_value.reset();
  source.system_value.reset();
  usage = sample_process_usage(source, slot);
  EXPECT_FALSE(usage.working_set_mb || usage.private_mb || usage.cpu_percent);

  // Measured against the first call, the process grew by 20 and the system by 100, hence 20
  // percent.
  source.process_value = ProcessTimes{10, 10};
  source.system_value = SystemTimes{0, 150, 150};
  EXPECT_EQ(sample_process_usage(source, slot).cpu_percent, 20.0f) << "against the kept sample";
}

// Poison on the slot does not cost the earlier sample: the process grows by 100 and the system by
// 200 since then, which still gives 50 percent.
TEST(PerfCpuShare, PoisonedSampleLockIsStillUsed) {
  FakeProcessUsage source;
  CpuSampleSlot slot;
  source.process_value = ProcessTimes{0, 0};
  source.system_value = SystemTimes{0, 100, 100};
  sample_process_usage(source, slot);
  slot.poison();
  source.process_value = ProcessTimes{50, 50};
  source.system_value = SystemTimes{0, 200, 200};
  EXPECT_EQ(sample_process_usage(source, slot).cpu_percent, 50.0f);
}

TEST(PerfCpuShare, MovesWhenABusyThreadRuns) {
  auto source = platform::make_linux_process_usage();
  CpuSampleSlot slot;
  // Stores the starting sample; without it the busy call below would have no share.
  EXPECT_FALSE(sample_process_usage(*source, slot).cpu_percent.has_value());

  // Busy for a further 300 ms of processor time, then idle while the system counts twice that.
  ASSERT_TRUE(testing::burn_process_time(*source, 3'000'000));
  // The counts passed to the load helpers are in units of 100 ns, so 3'000'000 is the 300 ms named
  // above.
  auto busy_share = sample_process_usage(*source, slot).cpu_percent;
  ASSERT_TRUE(busy_share.has_value());
  EXPECT_GT(*busy_share, 0.0f);

  ASSERT_TRUE(testing::wait_for_system_time(*source, 6'000'000));
  auto idle_share = sample_process_usage(*source, slot).cpu_percent;
  ASSERT_TRUE(idle_share.has_value());
  // Only the order of the two shares is checked, because their size depends on the machine and its
  // other load.
  EXPECT_LT(*idle_share, *busy_share);
}

}  // namespace
}  // namespace hv::desktop
