#pragma once
// The bounded queue between a link's reader (a thread or the WebSocket session) and
// the link's users. Either end can close it; the reader's end closing means the link
// has ended.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "relay/errors.hpp"
#include "relay/frames.hpp"

namespace hv::relay {

class DataQueue {
 public:
  explicit DataQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class PushResult { Pushed, Full, Closed };
  // Waits while the queue is full; false once the receiving end is gone.
  bool push_wait(Data d);
  // Never waits; `d` is left untouched unless it was pushed.
  PushResult try_push(Data& d);
  // One waiting record, nothing when none waits, or connection-aborted once the sending
  // end is closed and the queue is empty.
  std::expected<std::optional<Data>, IoError> try_pop();

  void close_sender();
  void close_receiver();
  // Called (outside the lock) when a pop makes room in a full queue.
  void set_room_callback(std::function<void()> cb);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Data> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::function<void()> on_room_;
};

}  // namespace hv::relay
