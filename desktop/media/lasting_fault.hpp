#pragma once
// A failure that repeats every round while it lasts (no screen, a grab that keeps failing)
// is logged when it starts and when it ends, not again while it goes on.
#include <optional>
#include <string>
#include <string_view>

namespace hv::desktop {

class LastingFault {
 public:
  // True when `failure` is not the one already going on: it is to be logged.
  bool begins(std::string_view failure) {
    if (current_ == failure) return false;
    current_ = std::string(failure);
    return true;
  }
  // True when a failure was going on: its end is to be logged.
  bool ends() { return current_.has_value() && (current_.reset(), true); }

 private:
  std::optional<std::string> current_;
};

}  // namespace hv::desktop
