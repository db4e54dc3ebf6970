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
  // A spare buffer exactly as it was given back (its bytes stale), or a new empty one: for
  // a reader that learns the size as it reads (see FrameReadBuffer).
  core::Bytes take_kept();
  void give(core::Bytes buffer);

 private:
  const std::size_t max_spare_;
  std::mutex mutex_;
  std::vector<core::Bytes> spare_;  // guarded by mutex_
};

}  // namespace hv::relay
