/*
 * Measures the process's memory and its share of the system's CPU time between two calls, so the
 * sample slot must live on from one call to the next.
 */
#include "desktop/perf.hpp"

#include <algorithm>
#include <limits>

namespace hv::desktop {
namespace {

constexpr double kBytesPerMib = 1024.0 * 1024.0;

// Compares with the room left above b, because the sum itself could wrap.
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
  // Memory figures already read are still returned, and the stored sample stays, so the next good
  // reading spans the gap.
  if (!process || !system) return usage;

  const CpuSample now{saturating_add(process->kernel, process->user), system->kernel, system->user};
  const std::uint64_t system_total = saturating_add(now.system_kernel, now.system_user);

  auto slot = sample.lock_ignoring_poison();
  if (const auto& prev = *slot) {
    const std::uint64_t prev_total = saturating_add(prev->system_kernel, prev->system_user);
    // On a first call, or when the system total has not grown, the percentage keeps its default;
    // this also rules out a division by zero.
    if (system_total > prev_total) {
      const double d_system = static_cast<double>(system_total - prev_total);
      const double d_process =
          now.process > prev->process ? static_cast<double>(now.process - prev->process) : 0.0;
      // A process that gains 50 units while the system gains 200 gives 25.
      usage.cpu_percent = static_cast<float>(std::min(100.0, d_process / d_system * 100.0));
    }
  }
  *slot = now;
  return usage;
}

}  // namespace hv::desktop
