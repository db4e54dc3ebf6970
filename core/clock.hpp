#pragma once
// Wall and monotonic time behind one interface, so that tests can set the time.
#include <chrono>
#include <cstdint>

namespace hv::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC; 0 when the wall clock is before the epoch.
  virtual std::uint64_t unix_ms() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

const Clock& system_clock();

// Milliseconds of a duration, rounded down; 0 for a negative one.
std::uint64_t whole_ms(std::chrono::nanoseconds d);

class FakeClock final : public Clock {
 public:
  std::uint64_t unix_ms() const override { return unix_ms_; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  void set_unix_ms(std::uint64_t ms) { unix_ms_ = ms; }
  void advance(std::chrono::milliseconds d) {
    mono_ += d;
    unix_ms_ += static_cast<std::uint64_t>(d.count());
  }

 private:
  std::uint64_t unix_ms_ = 1'700'000'000'000;
  std::chrono::steady_clock::time_point mono_{};
};

}  // namespace hv::core
