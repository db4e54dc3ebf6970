#pragma once
// A bounded wait for something a test caused in another thread.
#include <chrono>
#include <thread>

namespace hv::desktop::testing {

// Waits until `done` holds; false once `limit` passed without it.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace hv::desktop::testing
