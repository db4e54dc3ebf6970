/*
 * Tests a value that is reachable only through its lock, and what happens to it when a holder
 * leaves by exception or normally.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace hv::core {
namespace {

TEST(CoreGuarded, PoisonedWhenHolderThrows) {
  Guarded<int> value(1);
  try {
    // Declared inside the try block so that unwinding releases it while the exception is in
    // flight, which is what poisons the value.
    auto lock = value.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = 2;
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock().has_value());
  EXPECT_EQ(*value.lock_ignoring_poison(), 2) << "the value as the failed holder left it";
  // Reading past the poison does not clear it.
  EXPECT_TRUE(value.is_poisoned());
}

TEST(CoreGuarded, NormalReleaseKeepsItUsableAcrossThreads) {
  Guarded<int> value(0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The temporary lock lives until the end of the statement, so read, add and store happen
      // under one hold.
      for (int i = 0; i < 1000; ++i) **value.lock() += 1;
    });
  }
  // Destroying the jthreads joins them, so the total below is final.
  threads.clear();
  EXPECT_EQ(**value.lock(), 8000);
  EXPECT_FALSE(value.is_poisoned());
}

}  // namespace
}  // namespace hv::core
