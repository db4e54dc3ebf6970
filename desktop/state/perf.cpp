/*
 * Turns raw memory and processor counters into the figures of the performance snapshot. The
 * command body copies the mode, the start-up clock and the stream figures out of the shared state
 * and hands them to the builder, which takes one usage sample and fills in the rest. Processor
 * share is the difference between two samples, so each complete reading is left in the shared slot
 * as the base for the next call, whoever makes it.
 */
#include "desktop/state/perf.hpp"

#include <algorithm>
#include <limits>

#include "desktop/state/app_state.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {
namespace {

constexpr double kBytesPerMib = 1024.0 * 1024.0;

// Clamps at the largest value instead of wrapping, since a wrapped total would look smaller than
// the one before it. Comparing against max minus b keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

ProcessUsage sample_process_usage(platform::ProcessUsageSource& source, CpuSampleSlot& sample) {
  ProcessUsage usage;
  if (auto mem = source.memory()) {
    usage.working_set_mb = static_cast<double>(mem->working_set_bytes) / kBytesPerMib;
    usage.private_mb = static_cast<double>(mem->private_bytes) / kBytesPerMib;
  }
  auto process = source.process_times();
  auto system = source.system_times();
  // The memory figures already set are still returned, and the slot keeps its old sample, so the
  // next complete reading spans a longer interval.
  if (!process || !system) return usage;

  const CpuSample now{saturating_add(process->kernel, process->user), system->kernel, system->user};
  const std::uint64_t system_total = saturating_add(now.system_kernel, now.system_user);

  auto slot = sample.lock_ignoring_poison();
  if (const auto& prev = *slot) {
    const std::uint64_t prev_total = saturating_add(prev->system_kernel, prev->system_user);
    // Equal totals would divide by zero and a smaller one would wrap in the unsigned subtraction,
    // so the share stays absent.
    if (system_total > prev_total) {
      const double d_system = static_cast<double>(system_total - prev_total);
      const double d_process =
          now.process > prev->process ? static_cast<double>(now.process - prev->process) : 0.0;
      // If the process goes from 1,000 to 3,000 units while the system goes from 10,000 to 50,000,
      // the share is 2,000 / 40,000, or 5 percent.
      usage.cpu_percent = static_cast<float>(std::min(100.0, d_process / d_system * 100.0));
    }
  }
  *slot = now;
  return usage;
}

PerfSnapshot build_perf_snapshot(const core::StartupClock& startup, ActivityMode mode,
                                 platform::ProcessUsageSource& source, CpuSampleSlot& sample,
                                 const std::optional<screen_capture::LinkStats>& stream,
                                 const core::Clock& clock) {
  const ProcessUsage usage = sample_process_usage(source, sample);
  PerfSnapshot snapshot;
  snapshot.mode = activity_mode_name(mode);
  snapshot.poll_interval_secs = activity_mode_interval_secs(mode);
  snapshot.startup_ms = startup.startup_ms;
  snapshot.uptime_ms = core::elapsed_ms(startup, clock);
  snapshot.cpu_percent = usage.cpu_percent;
  snapshot.ram_working_set_mb = usage.working_set_mb;
  snapshot.ram_private_mb = usage.private_mb;
  if (stream) {
    snapshot.fps = stream->fps;
    snapshot.latency_ms = stream->frame_delay_ms;
    snapshot.bitrate_kbps = stream->kbps;
    snapshot.ping_ms = stream->rtt_ms;
    snapshot.packet_loss_pct = stream->loss_pct;
  }
  snapshot.budgets = {kMaxFrameQueueHint, kIdlePollSecs, kSessionPollSecs};
  return snapshot;
}

PerfSnapshot get_perf_snapshot(AppState& state) {
  const ActivityMode mode = activity_mode(state);
  const core::StartupClock startup = *state.startup_clock.lock_ignoring_poison();
  const std::optional<screen_capture::LinkStats> stream =
      *state.session.stream_stats.lock_ignoring_poison();
  return build_perf_snapshot(startup, mode, *state.process_usage, state.cpu_sample, stream,
                             state.clock);
}

}  // namespace hv::desktop
