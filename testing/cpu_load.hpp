#pragma once
// Making this process busy or idle for a measurable stretch of processor time, without
// relying on how long that takes on the machine running the test.
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/process_usage.hpp"

namespace hv::desktop::testing {

// Spins on another thread until this process has used `amount` (100-ns units) more
// processor time. False when the process times can't be read.
inline bool burn_process_time(platform::ProcessUsageSource& source, std::uint64_t amount) {
  const auto start = source.process_times();
  if (!start) return false;
  bool ok = true;
  std::jthread([&] {
    volatile std::uint64_t sink = 0;
    for (;;) {
      for (int i = 0; i < 100000; ++i) sink = sink + 1;
      auto now = source.process_times();
      if (!now) {
        ok = false;
        return;
      }
      if (now->kernel + now->user >= start->kernel + start->user + amount) return;
    }
  }).join();
  return ok;
}

// Sleeps until the whole system has counted `amount` (100-ns units) more time.
inline bool wait_for_system_time(platform::ProcessUsageSource& source, std::uint64_t amount) {
  const auto start = source.system_times();
  if (!start) return false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = source.system_times();
    if (!now) return false;
    if (now->kernel + now->user >= start->kernel + start->user + amount) return true;
  }
}

}  // namespace hv::desktop::testing
