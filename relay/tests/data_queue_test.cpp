// The queue between a link's reader and its users, and the buffers handed back to it.
#include "relay/data_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace hv::relay {
namespace {

using namespace std::chrono_literals;

// The content follows from seq alone, so a test can rebuild the record it expects. Sizes run from
// 0 to 6 bytes; seq 7 gives an empty payload.
Data record(std::uint64_t seq) {
  return Data{Role::Client, seq, Bytes(static_cast<std::size_t>(seq % 7), 0x11)};
}

TEST(RelayDataQueue, KeepsOrderAcrossTheRingsWrapAndRefusesWhenFull) {
  DataQueue q(3);
  std::uint64_t next_in = 0, next_out = 0;
  // Uneven pushes and pops walk the ring's start round several times.
  for (int round = 0; round < 20; ++round) {
    // Rounds push 1, 2, 3 and pop up to 2, 1, 2 records. One record is left before round 2, so its
    // third push meets a full queue; that seq is not counted and is offered again in the next
    // round.
    for (int i = 0; i < 1 + round % 3; ++i) {
      Data d = record(next_in);
      if (q.try_push(d) == DataQueue::PushResult::Full) {
        EXPECT_EQ(d, record(next_in)) << "a refused record is left as it was";
        break;
      }
      ++next_in;
    }
    for (int i = 0; i < 1 + (round + 1) % 2; ++i) {
      auto r = q.try_pop();
      ASSERT_TRUE(r.has_value());
      if (!*r) break;
      EXPECT_EQ(**r, record(next_out));
      ++next_out;
    }
  }
  while (auto r = q.try_pop()) {
    if (!*r) break;
    EXPECT_EQ(**r, record(next_out++));
  }
  EXPECT_EQ(next_out, next_in);
}

TEST(RelayDataQueue, TimedPopWaitsForARecordOrItsTime) {
  DataQueue q(2);
  const auto start = std::chrono::steady_clock::now();
  // Running out of time is not an error: the result has a value, and that value is an empty
  // optional.
  auto none = q.pop_for(30ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::jthread pusher([&q] {
    std::this_thread::sleep_for(20ms);
    q.push_wait(record(4));
  });
  auto got = q.pop_for(5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, record(4));
}

TEST(RelayDataQueue, InterruptEndsAWaitOrTheNextOneWithoutARecord) {
  DataQueue q(2);
  std::jthread interrupter([&q] {
    std::this_thread::sleep_for(20ms);
    q.interrupt();
  });
  auto start = std::chrono::steady_clock::now();
  // The wait is far longer than the 5 minute limit checked below, so a lost interrupt fails the
  // test while a slow machine does not.
  auto none = q.pop_for(std::chrono::minutes(10));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  // With this thread finished, the interrupts that follow are the only ones the queue sees.
  interrupter.join();

  // Given while nobody waits, it ends the next wait, once; records still come first.
  q.interrupt();
  start = std::chrono::steady_clock::now();
  none = q.pop_for(std::chrono::minutes(10));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  none = q.pop_for(30ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << "the interrupt was used up";
  // An interrupt and a record are both there before the pop, and the record wins.
  q.interrupt();
  q.push_wait(record(7));
  auto got = q.pop_for(std::chrono::minutes(10));
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(**got, record(7));
}

TEST(RelayDataQueue, ClosedSenderGivesWaitingRecordsThenAbortsAWaitingPop) {
  DataQueue q(4);
  q.push_wait(record(1));
  q.close_sender();
  auto first = q.pop_for(1s);
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(**first, record(1));
  const auto start = std::chrono::steady_clock::now();
  // The queue is now empty and its sender closed, so the pop fails at once instead of using its 5
  // s.
  EXPECT_FALSE(q.pop_for(5s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no waiting once the link ended";

  // The same from the other side: closing the receiver wakes a pop that is already waiting, with
  // an error.
  DataQueue closed(4);
  std::jthread closer([&closed] {
    std::this_thread::sleep_for(20ms);
    closed.close_receiver();
  });
  EXPECT_FALSE(closed.pop_for(5s).has_value());
}

TEST(RelayDataQueue, HandedBackBuffersAreReusedEmptyAndBounded) {
  DataQueue q(2);
  Bytes a(1000, 1), b(2000, 2), c(3000, 3);
  // Comparing addresses shows that the memory itself came back, which size and capacity could not
  // prove.
  const auto* a_memory = a.data();
  q.recycle(std::move(a));
  Bytes again = q.take_buffer();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), a_memory) << "the same memory, ready to be filled";
  EXPECT_GE(again.capacity(), 1000u);

  // The queue keeps as many buffers as it holds records; more are freed.
  q.recycle(std::move(again));
  q.recycle(std::move(b));
  q.recycle(std::move(c));
  q.recycle(Bytes());  // nothing to keep
  int reused = 0;
  // Each buffer taken is destroyed at once and not handed back, so two takes find the kept spares
  // and the other two get new buffers without capacity.
  for (int i = 0; i < 4; ++i)
    if (q.take_buffer().capacity() > 0) ++reused;
  EXPECT_EQ(reused, 2);
}

TEST(RelayDataQueue, SizedBuffersReuseHandedBackMemory) {
  DataQueue q(2);
  Bytes a(5000, 7);
  const auto* a_memory = a.data();
  q.recycle(std::move(a));
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"smaller than before", 3000}, {"larger than before", 6000}, {"empty", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = q.take_buffer_sized(c.size);
    EXPECT_EQ(b.size(), c.size);
    // 3000 fits the 5000 bytes handed back, so the address must stay. 6000 may need new memory and
    // is not checked; its address is then noted, and the empty case must reuse that buffer.
    if (c.size <= 5000) {
      EXPECT_EQ(b.data(), a_memory) << "the same memory, not a new buffer";
    }
    a_memory = b.data();
    q.recycle(std::move(b));
  }
  // Without a spare buffer a new one of the size is made.
  DataQueue fresh(1);
  EXPECT_EQ(fresh.take_buffer_sized(100).size(), 100u);
}

}  // namespace
}  // namespace hv::relay
