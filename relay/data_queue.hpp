#pragma once
// The bounded queue between a link's reader (a thread or the WebSocket session) and
// the link's users. Either end can close it; the reader's end closing means the link
// has ended. Records sit in a fixed ring, and payload buffers that users hand back are
// kept for the reader to fill again, so that a steady stream allocates nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "relay/buffer_pool.hpp"
#include "relay/errors.hpp"
#include "relay/frames.hpp"

namespace hv::relay {

class DataQueue {
 public:
  explicit DataQueue(std::size_t capacity);

  enum class PushResult { Pushed, Full, Closed };
  // Waits while the queue is full; false once the receiving end is gone.
  bool push_wait(Data d);
  // Never waits; `d` is left untouched unless it was pushed.
  PushResult try_push(Data& d);
  // One waiting record, nothing when none waits, or connection-aborted once the sending
  // end is closed and the queue is empty.
  std::expected<std::optional<Data>, IoError> try_pop();
  // As try_pop, but waits up to `wait` for a record to arrive. While records are arriving
  // one after another, the first part of the wait looks for the next without sleeping.
  std::expected<std::optional<Data>, IoError> pop_for(std::chrono::microseconds wait);

  // A payload buffer for the reader: one handed back earlier, or a new one.
  Bytes take_buffer() { return spare_.take(); }
  // The same holding `size` bytes to be overwritten (see BufferPool::take_sized).
  Bytes take_buffer_sized(std::size_t size) { return spare_.take_sized(size); }
  // A spare buffer as it was handed back (see BufferPool::take_kept).
  Bytes take_buffer_kept() { return spare_.take_kept(); }
  // Hands a received payload's buffer back for reuse.
  void recycle(Bytes buffer) { spare_.give(std::move(buffer)); }

  void close_sender();
  void close_receiver();
  // Ends a waiting pop_for at once with nothing; when none waits, the next one.
  void interrupt();
  // Called (outside the lock) when a pop makes room in a full queue.
  void set_room_callback(std::function<void()> cb);

 private:
  // Takes the front record; the lock is held and a record waits.
  Data take_front();
  // After a pop: wakes a waiting pusher, and calls the room callback outside the lock.
  void made_room(std::unique_lock<std::mutex>& lock, bool was_full);

  // Whether records arrived lately enough that the next one is worth waiting for awake.
  bool busy() const;
  // Sets published_ and notes when the last record came.
  void publish();

  // Waking a sleeping thread takes longer than a small message's whole way through the
  // link, so a waiting pop looks for the next record awake for up to kSpin, but only while
  // records arrived within kBusyWindow: an idle link's receivers sleep at once.
  static constexpr std::chrono::microseconds kSpin{250};
  static constexpr std::chrono::milliseconds kBusyWindow{2};

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::vector<Data> ring_;  // capacity_ slots; count_ records from head_ on
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::size_t> published_{0};  // count_, for a waiting pop's look without the lock
  std::atomic<std::chrono::steady_clock::rep> last_arrival_{0};  // of the newest record
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  bool interrupted_ = false;
  std::function<void()> on_room_;
  BufferPool spare_;
};

}  // namespace hv::relay
