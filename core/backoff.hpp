#pragma once
// The wait before retrying something that keeps failing at once (an `accept` out of
// descriptors), so that a loop around it backs off instead of spinning.
#include <algorithm>
#include <chrono>

namespace hv::core {

// Twice the last wait, from 10 ms up to one second; the first failure waits 10 ms.
constexpr std::chrono::milliseconds next_backoff(std::chrono::milliseconds last) {
  using std::chrono::milliseconds;
  return std::clamp(last * 2, milliseconds(10), milliseconds(1000));
}

}  // namespace hv::core
