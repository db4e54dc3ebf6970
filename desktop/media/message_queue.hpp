#pragma once
// An unbounded first-in, first-out queue of whole messages between two threads of one
// session. The receiver closes it when it ends, after which a push fails, so the sender
// learns that nobody reads any more. The receiver may wait for a message together with
// another descriptor (the screen's), so that one wait serves both.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/file_io.hpp"

namespace hv::desktop {

class MessageQueue {
 public:
  using Message = std::vector<std::uint8_t>;

  MessageQueue() : signal_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // False when the receiver has closed the queue; the message is dropped.
  bool push(Message message) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return false;
      messages_.push_back(std::move(message));
    }
    signal();
    return true;
  }

  // The oldest message, without waiting.
  std::optional<Message> pop() {
    std::lock_guard guard(lock_);
    if (messages_.empty()) return std::nullopt;
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  // Returns when a message waits, `wake` was called since the last wait, `also` (a
  // descriptor; -1 for none) became readable, or `limit` passed.
  void wait(std::chrono::nanoseconds limit, int also = -1) {
    std::uint64_t signals = 0;
    // Emptied before the look at the queue: a push or wake after that look signals again.
    if (signal_ && read(signal_.get(), &signals, sizeof signals) < 0) signals = 0;
    {
      std::lock_guard guard(lock_);
      const bool woken = std::exchange(woken_, false);
      if (!messages_.empty() || closed_ || woken) return;
    }
    // Without the signal (no descriptor left) nothing is waited for long.
    if (!signal_) limit = std::min<std::chrono::nanoseconds>(limit, kWithoutSignal);
    limit = std::max(limit, std::chrono::nanoseconds::zero());
    pollfd watched[2] = {{signal_.get(), POLLIN, 0}, {also, POLLIN, 0}};
    const auto whole_s = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec timeout{static_cast<time_t>(whole_s.count()),
                           static_cast<long>((limit - whole_s).count())};
    ppoll(watched, 2, &timeout, nullptr);
    std::lock_guard guard(lock_);
    woken_ = false;
  }

  // Ends the receiver's wait without a message, or its next one when it is not waiting.
  void wake() {
    {
      std::lock_guard guard(lock_);
      woken_ = true;
    }
    signal();
  }

  // Called by the receiver when it ends; what is still queued is dropped.
  void close() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      messages_.clear();
    }
    signal();
  }

  bool closed() const {
    std::lock_guard guard(lock_);
    return closed_;
  }

 private:
  static constexpr std::chrono::milliseconds kWithoutSignal{5};

  void signal() {
    const std::uint64_t one = 1;
    if (signal_ && write(signal_.get(), &one, sizeof one) < 0) return;
  }

  mutable std::mutex lock_;
  std::deque<Message> messages_;
  bool closed_ = false;
  bool woken_ = false;
  // Readable while a push or a wake has not been waited for.
  core::UniqueFd signal_;
};

}  // namespace hv::desktop
