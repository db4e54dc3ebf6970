#include "relay/data_queue.hpp"

namespace hv::relay {

bool DataQueue::push_wait(Data d) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity_; });
  if (receiver_closed_) return false;
  items_.push_back(std::move(d));
  return true;
}

DataQueue::PushResult DataQueue::try_push(Data& d) {
  std::lock_guard lock(mutex_);
  if (receiver_closed_) return PushResult::Closed;
  if (items_.size() >= capacity_) return PushResult::Full;
  items_.push_back(std::move(d));
  return PushResult::Pushed;
}

std::expected<std::optional<Data>, IoError> DataQueue::try_pop() {
  std::function<void()> cb;
  std::optional<Data> out;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      if (sender_closed_ || receiver_closed_) return std::unexpected(IoError::connection_aborted());
      return std::optional<Data>();
    }
    const bool was_full = items_.size() >= capacity_;
    out = std::move(items_.front());
    items_.pop_front();
    if (was_full) cb = on_room_;
  }
  room_.notify_one();
  if (cb) cb();
  return out;
}

void DataQueue::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  on_room_ = nullptr;
}

void DataQueue::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
  }
  room_.notify_all();
}

void DataQueue::set_room_callback(std::function<void()> cb) {
  std::lock_guard lock(mutex_);
  on_room_ = std::move(cb);
}

}  // namespace hv::relay
