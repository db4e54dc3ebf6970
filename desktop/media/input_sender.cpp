/*
 * Carries input events from the threads that queue them to the session's channel, on one
 * background thread. The application state holds the sender; sender and thread share the queue,
 * and the thread has only a weak handle on the state. Each wake-up takes the whole queue, thins
 * its moves and sends the rest in order. Closing the queue ends the thread, and the thread marks
 * its own end there so that later pushes fail.
 */
#include "desktop/media/input_sender.hpp"

#include "core/log.hpp"
#include "core/threads.hpp"
#include "desktop/link/channel.hpp"
#include "desktop/signaling/signal.hpp"
#include "desktop/state/app_state.hpp"
#include "input_control/frames.hpp"

namespace hv::desktop {

namespace {

constexpr std::string_view kTarget = "hv_desktop::inputsend";

bool is_move(const InputItem& item) {
  const auto* mouse = std::get_if<input_control::MouseEvent>(&item);
  return mouse != nullptr && mouse->type == input_control::MouseEventType::Move;
}

std::expected<input_control::Frame, std::string> encode(const InputItem& item) {
  if (const auto* mouse = std::get_if<input_control::MouseEvent>(&item)) {
    return input_control::encode_mouse_frame(*mouse);
  }
  return input_control::encode_keyboard_frame(std::get<input_control::KeyboardEvent>(item));
}

}  // namespace

// For example, move A, move B, key, move C, move D becomes move B, key, move D: the key separates
// the runs, so the pointer is in place before it.
std::vector<InputItem> thin_moves(std::vector<InputItem> batch) {
  std::vector<InputItem> out;
  out.reserve(batch.size());
  for (auto& item : batch) {
    if (is_move(item) && !out.empty() && is_move(out.back())) {
      out.back() = std::move(item);
    } else {
      out.push_back(std::move(item));
    }
  }
  return out;
}

// The handle is fetched once, so a whole batch goes to the same channel. An event that fails is
// logged without its content, and the following ones are still tried.
void send_input_batch(const AppHandle& app, const std::vector<InputItem>& batch) {
  AppState& state = app.state();
  const std::shared_ptr<ChannelHandle> handle = current_channel_handle(state);
  if (!handle) return;
  const auto& signaling = state.signaling;
  for (const auto& item : batch) {
    auto frame = encode(item);
    if (!frame || !channel_handle_send(*handle, *signaling, Role::Viewer, *frame)) {
      core::log_debug(kTarget, "input event could not be sent");
    }
  }
}

std::shared_ptr<InputSender> InputSender::start(WeakAppHandle app) {
  std::shared_ptr<InputSender> sender(new InputSender());
  try {
    sender->thread_ = std::thread(&InputSender::run, sender->queue_, std::move(app));
  } catch (const std::system_error&) {
    // The thread never started, so the destructor finds nothing to join.
    return nullptr;
  }
  return sender;
}

InputSender::~InputSender() {
  {
    std::lock_guard guard(queue_->lock);
    // Set under the lock, or the thread could miss the wake-up between testing its condition and
    // going to sleep.
    queue_->closed = true;
  }
  queue_->ready.notify_all();
  // The last handle on the state may be dropped by the thread itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. Detaching works because run is static and owns a share of the
    // queue, so it touches nothing of the destroyed sender.
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

bool InputSender::push(InputItem item) {
  {
    std::lock_guard guard(queue_->lock);
    // Tested under the same lock that sets it. True means queued, not sent.
    if (queue_->reader_gone) return false;
    queue_->items.push_back(std::move(item));
  }
  queue_->ready.notify_one();
  return true;
}

void InputSender::run(std::shared_ptr<Queue> queue, WeakAppHandle app) {
  core::name_current_thread("hv-input-send");
  while (true) {
    std::vector<InputItem> batch;
    {
      std::unique_lock guard(queue->lock);
      queue->ready.wait(guard, [&] { return queue->closed || !queue->items.empty(); });
      // Closing wins over waiting items, which are dropped.
      if (queue->closed) break;
      batch.assign(std::make_move_iterator(queue->items.begin()),
                   std::make_move_iterator(queue->items.end()));
      queue->items.clear();
    }
    // Locked only after the wait and released each round, so an idle thread does not keep the
    // state alive.
    auto handle = app.lock();
    if (!handle) break;
    // An exception leaving the thread function would terminate the process; here it costs the rest
    // of the batch.
    try {
      send_input_batch(*handle, thin_moves(std::move(batch)));
    } catch (const std::exception&) {
      core::log_debug(kTarget, "input event could not be sent");
    }
  }
  std::lock_guard guard(queue->lock);
  queue->reader_gone = true;
}

void queue_input_event(const AppHandle& app, InputItem item) {
  auto slot = app.state().input_sender.lock();
  if (!slot) return;
  // The slot stays locked to the end, so concurrent callers do not start two senders.
  std::shared_ptr<InputSender>& sender = **slot;
  if (!sender) sender = InputSender::start(WeakAppHandle(app));
  if (!sender) return;
  if (!sender->push(std::move(item))) sender.reset();
}

}  // namespace hv::desktop
