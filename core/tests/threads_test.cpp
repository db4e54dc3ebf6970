#include "core/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace hv::core {
namespace {

// Names a fresh thread and reads the name back from the kernel.
std::string name_seen_by_a_fresh_thread(std::string_view name) {
  std::string seen = "<unread>";
  std::thread([&] {
    name_current_thread(name);
    std::array<char, 64> buffer{};
    if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) == 0) {
      seen = buffer.data();
    }
  }).join();
  return seen;
}

TEST(CoreThreads, NamesAreCutToFifteenBytesOnAScalarBoundary) {
  const struct {
    const char* name;
    const char* seen;
  } cases[] = {
      {"hv-io", "hv-io"},
      {"hv-relay-reader", "hv-relay-reader"},              // exactly 15 bytes
      {"hv-relay-readers", "hv-relay-reader"},             // 16 bytes
      {"hv-audio-loopback", "hv-audio-loopba"},            // 17 bytes
      {"hv-input-send-\xc3\xb6", "hv-input-send-"},        // a two-byte scalar over the cut
      {"hv-aaaaaaaaaa\xe2\x82\xac", "hv-aaaaaaaaaa"},      // a three-byte scalar over the cut
      {"hv-aaaaaaaaaa\xc3\xb6", "hv-aaaaaaaaaa\xc3\xb6"},  // a two-byte scalar ending at 15
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_seen_by_a_fresh_thread(c.name), c.seen);
  }
}

// A detached thread counts as running until its body has returned and what the body
// captured is gone, so that a quitting process never tears down what it still uses.
TEST(CoreThreads, DetachedThreadsAreWaitedForWithWhatTheyCaptured) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto captured = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = captured;
  ASSERT_TRUE(spawn_detached("held", [release, captured = std::move(captured)] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_FALSE(wait_for_detached_threads(std::chrono::milliseconds(50)));
  release->store(true);
  ASSERT_TRUE(wait_for_detached_threads(std::chrono::seconds(30)));
  EXPECT_TRUE(watch.expired()) << "counted as ended while its captures were still alive";
}

// Kept per thread; its clean-up at the thread's end says it began, then waits until let go.
struct HeldAtThreadEnd {
  std::promise<void>& began;
  std::shared_future<void> let_go;
  ~HeldAtThreadEnd() {
    began.set_value();
    let_go.wait();
  }
};

// Nor is it counted as ended while its own clean-up at the thread's end (its thread-local
// objects, and the crypto library's per-thread state after them) is still to run.
TEST(CoreThreads, DetachedThreadsAreWaitedForUntilTheirThreadEndCleanUpHasRun) {
  std::promise<void> began, let_go;
  const std::shared_future<void> released = let_go.get_future().share();
  ASSERT_TRUE(spawn_detached("held at its end", [&began, released] {
    thread_local const HeldAtThreadEnd held{began, released};
  }));
  began.get_future().wait();
  EXPECT_FALSE(wait_for_detached_threads(std::chrono::milliseconds(0)))
      << "counted as ended before its clean-up ran";
  let_go.set_value();
  EXPECT_TRUE(wait_for_detached_threads(std::chrono::seconds(30)));
}

// A task retrying with long pauses ends as soon as its owner stops; the owner waits for
// it, and refuses new work afterwards.
TEST(CoreBackgroundTasks, StopEndsPausedTasksAndWaitsForThem) {
  std::atomic<int> attempts{0};
  std::atomic<bool> finished{false};
  {
    BackgroundTasks tasks;
    ASSERT_TRUE(tasks.start("retry", [&](std::stop_token stop) {
      for (int i = 0; i < 5; ++i) {
        ++attempts;
        if (!sleep_unless_stopped(stop, std::chrono::hours(1))) break;
      }
      finished = true;
    }));
    ASSERT_TRUE(tasks.start("short", [](std::stop_token) {}));
    while (attempts.load() == 0) std::this_thread::yield();
    tasks.stop();
    EXPECT_TRUE(finished.load()) << "stop returned before the task ended";
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_FALSE(tasks.start("late", [](std::stop_token) {}));
  }
  // Without a stop, the whole pause passes.
  EXPECT_TRUE(sleep_unless_stopped(std::stop_token{}, std::chrono::milliseconds(1)));
}

// A task stuck in a call that ignores the stop is waited for only up to the limit.
TEST(CoreBackgroundTasks, StopWithinLeavesAStuckTaskBehind) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  BackgroundTasks tasks;
  ASSERT_TRUE(tasks.start("paused", [](std::stop_token stop) {
    (void)sleep_unless_stopped(stop, std::chrono::hours(1));
  }));
  ASSERT_TRUE(tasks.start("stuck", [release](std::stop_token) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_FALSE(tasks.stop_within(std::chrono::milliseconds(50)));
  release->store(true);  // the detached task ends on its own

  BackgroundTasks quick;
  ASSERT_TRUE(quick.start("paused", [](std::stop_token stop) {
    (void)sleep_unless_stopped(stop, std::chrono::hours(1));
  }));
  EXPECT_TRUE(quick.stop_within(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace hv::core
