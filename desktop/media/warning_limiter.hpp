#pragma once
// Lets a warning that repeats every round through once per distinct text in each
// period, so that a lasting fault writes a line every few seconds, not one per frame.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace hv::desktop {

class WarningLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMaxTexts = 32;

  explicit WarningLimiter(std::chrono::milliseconds period) : period_(period) {}

  // True when `text` was not let through within the period before `now`.
  bool allow(std::string_view text, TimePoint now) {
    if (auto it = last_.find(text); it != last_.end()) {
      if (now - it->second < period_) return false;
      it->second = now;
      return true;
    }
    if (last_.size() >= kMaxTexts) {
      std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= period_; });
      if (last_.size() >= kMaxTexts) return false;
    }
    last_.emplace(std::string(text), now);
    return true;
  }

 private:
  std::chrono::milliseconds period_;
  std::map<std::string, TimePoint, std::less<>> last_;
};

}  // namespace hv::desktop
