#include "desktop/media/message_queue.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;

// The stream thread's one wait: it ends for a message, a wake-up or the other
// descriptor, whether that came before the wait began or during it.
TEST(MessageQueueWait, EndsForAMessageAWakeUpOrTheOtherDescriptor) {
  struct Case {
    const char* what;
    std::function<void(MessageQueue&, int other)> act;
  } cases[] = {
      {"a message",
       [](MessageQueue& q, int) {
         q.push({1, 2});
       }},
      {"a wake-up", [](MessageQueue& q, int) { q.wake(); }},
      {"the other descriptor",
       [](MessageQueue&, int other) {
         const std::uint64_t one = 1;
         ASSERT_EQ(write(other, &one, sizeof one), 8);
       }},
  };
  for (const auto& c : cases) {
    for (const bool during : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (during ? " during the wait" : " before it"));
      MessageQueue q;
      const core::UniqueFd other(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      ASSERT_TRUE(other);
      std::jthread actor;
      if (during) {
        actor = std::jthread([&] {
          std::this_thread::sleep_for(20ms);
          c.act(q, other.get());
        });
      } else {
        c.act(q, other.get());
      }
      const auto start = std::chrono::steady_clock::now();
      q.wait(std::chrono::minutes(10), other.get());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
    }
  }
}

TEST(MessageQueueWait, AWakeUpIsUsedUpAndTheLimitEndsAQuietWait) {
  MessageQueue q;
  q.push({7});
  EXPECT_EQ(q.pop(), (MessageQueue::Message{7}));
  EXPECT_FALSE(q.pop());
  // A signal left by a message already taken does not end the wait: it sleeps its limit.
  auto start = std::chrono::steady_clock::now();
  q.wait(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A wake-up ends one wait only.
  q.wake();
  q.wait(std::chrono::minutes(10));
  start = std::chrono::steady_clock::now();
  q.wait(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace hv::desktop
