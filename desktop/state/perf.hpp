#pragma once
// Process measurements of the performance snapshot: memory in MiB and the share of all
// processor time used since the previous sample.
#include <cstdint>
#include <optional>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/runtime_info.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/state/activity_mode.hpp"
#include "platform/process_usage.hpp"
#include "screen_capture/link_meter.hpp"

namespace hv::desktop {

// The previous measurement, in 100-nanosecond units.
struct CpuSample {
  std::uint64_t process = 0;        // kernel + user of this process
  std::uint64_t system_kernel = 0;  // idle included
  std::uint64_t system_user = 0;
};

using CpuSampleSlot = core::Guarded<std::optional<CpuSample>>;

struct ProcessUsage {
  std::optional<double> working_set_mb;
  std::optional<double> private_mb;
  std::optional<float> cpu_percent;  // 0..100; none on the first sample
};

inline constexpr std::uint64_t kMaxFrameQueueHint = 64;
inline constexpr std::uint64_t kIdlePollSecs = 5;
inline constexpr std::uint64_t kSessionPollSecs = 1;

// Measures memory and processor time and replaces the sample (a poisoned sample lock
// is still used). Nothing fails: a figure that can't be had is absent.
ProcessUsage sample_process_usage(platform::ProcessUsageSource& source, CpuSampleSlot& sample);

// The snapshot of copies taken under their locks: the mode and its loop interval, the
// start-up and running times, the process usage (which replaces the CPU sample), the
// stream's figures when there are any, and the fixed budgets.
PerfSnapshot build_perf_snapshot(const core::StartupClock& startup, ActivityMode mode,
                                 platform::ProcessUsageSource& source, CpuSampleSlot& sample,
                                 const std::optional<screen_capture::LinkStats>& stream,
                                 const core::Clock& clock = core::system_clock());

class AppState;
// Body of `get_perf_snapshot`: the activity mode, then copies of the start-up clock and
// the stream figures (poisoned locks are still read). Cannot fail.
PerfSnapshot get_perf_snapshot(AppState& state);

}  // namespace hv::desktop
