#pragma once
// Memory and processor time of this process and of the whole system.
#include <cstdint>
#include <memory>
#include <optional>

namespace hv::platform {

struct MemoryCounters {
  std::uint64_t working_set_bytes = 0;  // resident memory
  std::uint64_t private_bytes = 0;      // private (anonymous) memory, swapped out included
};

// Times in 100-nanosecond units.
struct ProcessTimes {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};
// Summed over all processors; `kernel` includes the idle time.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

class ProcessUsageSource {
 public:
  virtual ~ProcessUsageSource() = default;
  virtual std::optional<MemoryCounters> memory() = 0;
  virtual std::optional<ProcessTimes> process_times() = 0;
  virtual std::optional<SystemTimes> system_times() = 0;
};

// Reads `/proc/self/status`, `getrusage` and `/proc/stat`.
std::unique_ptr<ProcessUsageSource> make_linux_process_usage();

}  // namespace hv::platform
