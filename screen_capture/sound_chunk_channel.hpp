#pragma once
// The bounded first-in, first-out channel of HVA1 messages between the sound capture
// (the only sender, which never waits) and the sound send thread (the only receiver).
// Each end closes its side when it goes away: the receiver then finds the channel
// finished once it is empty, and the sender's offers fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace hv::screen_capture {

class SoundChunkChannel {
 public:
  using Message = std::vector<std::uint8_t>;
  // About 0.48 s of sound.
  static constexpr std::size_t kCapacity = 12;

  enum class Offer : std::uint8_t { Queued, Full, Closed };

  // Never waits: a full channel or a gone receiver drops the message.
  Offer offer(Message message) {
    {
      std::lock_guard guard(lock_);
      if (receiver_closed_) return Offer::Closed;
      if (messages_.size() >= kCapacity) return Offer::Full;
      messages_.push_back(std::move(message));
    }
    ready_.notify_one();
    return Offer::Queued;
  }

  // The oldest message, waiting at most `wait` for one; nothing when none came in time
  // or the channel is finished.
  std::optional<Message> receive(std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    ready_.wait_for(guard, wait, [&] { return !messages_.empty() || sender_closed_; });
    return take_front();
  }

  // The oldest message, waiting for one as long as it takes; nothing once the channel is
  // finished or `halt` is requested.
  std::optional<Message> receive(std::stop_token halt) {
    std::unique_lock guard(lock_);
    ready_.wait(guard, halt, [&] { return !messages_.empty() || sender_closed_; });
    if (halt.stop_requested()) return std::nullopt;
    return take_front();
  }

  // The sender is gone and nothing waits any more.
  bool finished() const {
    std::lock_guard guard(lock_);
    return sender_closed_ && messages_.empty();
  }

  void close_sender() {
    {
      std::lock_guard guard(lock_);
      sender_closed_ = true;
    }
    ready_.notify_all();
  }

  void close_receiver() {
    std::lock_guard guard(lock_);
    receiver_closed_ = true;
    messages_.clear();
  }

  std::size_t size() const {
    std::lock_guard guard(lock_);
    return messages_.size();
  }

 private:
  std::optional<Message> take_front() {
    if (messages_.empty()) return std::nullopt;
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  mutable std::mutex lock_;
  std::condition_variable_any ready_;
  std::deque<Message> messages_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// The sending end: closes the sender's side when it goes away.
class SoundChunkSender {
 public:
  explicit SoundChunkSender(std::shared_ptr<SoundChunkChannel> channel)
      : channel_(std::move(channel)) {}
  SoundChunkSender(SoundChunkSender&&) = default;
  SoundChunkSender& operator=(SoundChunkSender&&) = delete;
  SoundChunkSender(const SoundChunkSender&) = delete;
  SoundChunkSender& operator=(const SoundChunkSender&) = delete;
  ~SoundChunkSender() {
    if (channel_) channel_->close_sender();
  }

  SoundChunkChannel::Offer offer(SoundChunkChannel::Message message) {
    return channel_->offer(std::move(message));
  }

 private:
  std::shared_ptr<SoundChunkChannel> channel_;
};

}  // namespace hv::screen_capture
