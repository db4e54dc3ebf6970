#pragma once
// Byte buffers handed back after use, so that a link or relay that moves many frames
// reuses the same few buffers instead of allocating one per frame. Safe from any thread.
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/bytes.hpp"

namespace hv::relay {

class BufferPool {
 public:
  // Keeps at most `max_spare` buffers; more given back are freed.
  explicit BufferPool(std::size_t max_spare);

  // A spare buffer (empty, its capacity kept), or a new empty one.
  core::Bytes take();
  // A buffer of `size` bytes for a reader to fill: a spare one keeps the bytes it had up to
  // that size (stale), so that refilling it does not first zero what is overwritten anyway.
  core::Bytes take_sized(std::size_t size);
  void give(core::Bytes buffer);

 private:
  // The last spare buffer, as it was given back; an empty one when there is none.
  core::Bytes pop_spare();

  const std::size_t max_spare_;
  std::mutex mutex_;
  std::vector<core::Bytes> spare_;  // guarded by mutex_
};

}  // namespace hv::relay
