/*
 * Keeps returned buffers on a mutex-guarded stack, so the one given back last is handed out first.
 */
#include "relay/buffer_pool.hpp"

#include <utility>

namespace hv::relay {

// Reserved up front so that give() never has to grow the list while holding the lock.
BufferPool::BufferPool(std::size_t max_spare) : max_spare_(max_spare) { spare_.reserve(max_spare); }

core::Bytes BufferPool::take_kept() {
  core::Bytes out;
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return out;
  out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

core::Bytes BufferPool::take() {
  core::Bytes out = take_kept();
  out.clear();
  return out;
}

core::Bytes BufferPool::take_sized(std::size_t size) {
  core::Bytes out = take_kept();
  out.resize(size);
  return out;
}

void BufferPool::give(core::Bytes buffer) {
  // A buffer without capacity would take up a slot and save no allocation.
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (spare_.size() < max_spare_) spare_.push_back(std::move(buffer));
  // Otherwise the buffer is freed as this returns, after the lock is released.
}

}  // namespace hv::relay
