/*
 * Supplies the real clock behind the Clock interface as one shared object, created on first use.
 */
#include "core/clock.hpp"

namespace hv::core {

// Rounds down, so 1,999,999 ns give 1; negative durations become 0 instead of wrapping to huge
// values.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace {
class SystemClock final : public Clock {
 public:
  std::uint64_t unix_ms() const override {
    return whole_ms(std::chrono::system_clock::now().time_since_epoch());
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace hv::core
