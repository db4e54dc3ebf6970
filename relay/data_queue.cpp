#include "relay/data_queue.hpp"

#include <thread>

namespace hv::relay {
namespace {

using steady = std::chrono::steady_clock;

// Lets any other thread that is ready to run have the processor while this one waits
// awake: on a busy machine that may be the very thread about to push the record.
inline void spin_pause() { std::this_thread::yield(); }

}  // namespace

// As many payload buffers are kept for reuse as records fit in the queue: a reader that
// runs ahead of its consumer by a full queue then still finds a buffer for each frame.
DataQueue::DataQueue(std::size_t capacity)
    : capacity_(capacity), ring_(capacity), spare_(capacity) {}

bool DataQueue::push_wait(Data d) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return receiver_closed_ || count_ < capacity_; });
  if (receiver_closed_) return false;
  ring_[(head_ + count_++) % capacity_] = std::move(d);
  publish();
  lock.unlock();
  ready_.notify_one();
  return true;
}

DataQueue::PushResult DataQueue::try_push(Data& d) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return PushResult::Closed;
    if (count_ >= capacity_) return PushResult::Full;
    ring_[(head_ + count_++) % capacity_] = std::move(d);
    publish();
  }
  ready_.notify_one();
  return PushResult::Pushed;
}

void DataQueue::publish() {
  last_arrival_.store(steady::now().time_since_epoch().count(), std::memory_order_relaxed);
  published_.store(count_, std::memory_order_release);
}

bool DataQueue::busy() const {
  const steady::duration since_last(steady::now().time_since_epoch().count() -
                                    last_arrival_.load(std::memory_order_relaxed));
  return since_last < kBusyWindow;
}

Data DataQueue::take_front() {
  Data out = std::move(ring_[head_]);
  head_ = (head_ + 1) % capacity_;
  published_.store(--count_, std::memory_order_release);
  return out;
}

void DataQueue::made_room(std::unique_lock<std::mutex>& lock, bool was_full) {
  std::function<void()> cb;
  if (was_full) cb = on_room_;
  lock.unlock();
  room_.notify_one();
  if (cb) cb();
}

std::expected<std::optional<Data>, IoError> DataQueue::try_pop() {
  return pop_for(std::chrono::microseconds(0));
}

std::expected<std::optional<Data>, IoError> DataQueue::pop_for(std::chrono::microseconds wait) {
  if (wait.count() > 0 && published_.load(std::memory_order_acquire) == 0 && busy()) {
    const auto until = steady::now() + std::min(wait, kSpin);
    while (published_.load(std::memory_order_acquire) == 0 && steady::now() < until) spin_pause();
  }
  std::unique_lock lock(mutex_);
  if (count_ == 0 && wait.count() > 0) {
    ready_.wait_for(lock, wait, [&] {
      return count_ > 0 || sender_closed_ || receiver_closed_ || interrupted_;
    });
    interrupted_ = false;
  }
  if (count_ == 0) {
    if (sender_closed_ || receiver_closed_) return std::unexpected(IoError::connection_aborted());
    return std::optional<Data>();
  }
  const bool was_full = count_ >= capacity_;
  std::optional<Data> out = take_front();
  made_room(lock, was_full);
  return out;
}

void DataQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    on_room_ = nullptr;
  }
  ready_.notify_all();
}

void DataQueue::close_receiver() {
  std::vector<Data> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped = std::exchange(ring_, std::vector<Data>(capacity_));
    count_ = 0;
    published_.store(0, std::memory_order_release);
    head_ = 0;
  }
  room_.notify_all();
  ready_.notify_all();
}

void DataQueue::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  ready_.notify_all();
}

void DataQueue::set_room_callback(std::function<void()> cb) {
  std::lock_guard lock(mutex_);
  on_room_ = std::move(cb);
}

}  // namespace hv::relay
