#pragma once
// Process and system usage figures set by the test.
#include <optional>

#include "platform/process_usage.hpp"

namespace hv::platform {

class FakeProcessUsage final : public ProcessUsageSource {
 public:
  std::optional<MemoryCounters> memory_value;
  std::optional<ProcessTimes> process_value;
  std::optional<SystemTimes> system_value;

  std::optional<MemoryCounters> memory() override { return memory_value; }
  std::optional<ProcessTimes> process_times() override { return process_value; }
  std::optional<SystemTimes> system_times() override { return system_value; }
};

}  // namespace hv::platform
