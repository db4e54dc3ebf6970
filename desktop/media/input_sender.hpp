#pragma once
// The operator's input sender ("hv-input-send"): the input commands queue events without
// waiting; this thread takes them off in batches, keeps only the last of each run of
// pointer moves, frames each event and sends it on the session's encrypted channel. Log
// target "hv_desktop::inputsend"; events themselves never reach the log.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/state/app_handle.hpp"
#include "input_control/events.hpp"

namespace hv::desktop {

using InputItem = std::variant<input_control::MouseEvent, input_control::KeyboardEvent>;

// Each run of consecutive pointer moves shrinks to its last move; every other event
// stays, in order.
std::vector<InputItem> thin_moves(std::vector<InputItem> batch);

// Encodes and sends one batch on the current session's channel: the channel handle is
// copied under the channel's lock and the frames leave outside it, so a slow envelope
// post never holds up the commands. Without an encrypted channel the batch is dropped.
void send_input_batch(const AppHandle& app, const std::vector<InputItem>& batch);

// The queue and the thread that empties it. The thread ends when the sender goes (the
// application state that holds it went) and never keeps the state alive itself.
class InputSender {
 public:
  // Starts the thread; none when it cannot be started.
  static std::shared_ptr<InputSender> start(WeakAppHandle app);
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;
  ~InputSender();

  // False once the thread has ended: the item is dropped.
  bool push(InputItem item);

 private:
  struct Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<InputItem> items;
    bool closed = false;       // the sender went: the thread ends
    bool reader_gone = false;  // the thread ended
  };
  InputSender() = default;
  static void run(std::shared_ptr<Queue> queue, WeakAppHandle app);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

// Hands one event to the application's sender, starting it when none runs; a sender
// whose thread has ended is dropped with the event, so the next event starts a new one.
void queue_input_event(const AppHandle& app, InputItem item);

}  // namespace hv::desktop
