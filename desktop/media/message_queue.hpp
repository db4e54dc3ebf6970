#pragma once
// An unbounded first-in, first-out queue of whole messages between two threads of one
// session. The receiver closes it when it ends, after which a push fails, so the sender
// learns that nobody reads any more.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace hv::desktop {

class MessageQueue {
 public:
  using Message = std::vector<std::uint8_t>;

  // False when the receiver has closed the queue; the message is dropped.
  bool push(Message message) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return false;
      messages_.push_back(std::move(message));
    }
    ready_.notify_one();
    return true;
  }

  // The oldest message, waiting at most `wait` for one.
  std::optional<Message> pop(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::unique_lock guard(lock_);
    if (messages_.empty() && wait.count() > 0) {
      ready_.wait_for(guard, wait, [&] { return !messages_.empty() || closed_; });
    }
    if (messages_.empty()) return std::nullopt;
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  // Called by the receiver when it ends; what is still queued is dropped.
  void close() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      messages_.clear();
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard guard(lock_);
    return closed_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Message> messages_;
  bool closed_ = false;
};

}  // namespace hv::desktop
