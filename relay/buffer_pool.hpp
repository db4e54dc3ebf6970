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
  void give(core::Bytes buffer);

 private:
  const std::size_t max_spare_;
  std::mutex mutex_;
  std::vector<core::Bytes> spare_;  // guarded by mutex_
};

}  // namespace hv::relay
