#include "desktop/exchange/session_exchange.hpp"

#include <algorithm>

#include "core/message_tags.hpp"
#include "desktop/exchange/chat.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

SessionExchange::SessionExchange(AppHandle app, SessionLink link, SharedFlag stop)
    : app_(std::move(app)), link_(std::move(link)), stop_(std::move(stop)) {
  reset_clipboard_watch(app_, watch_);
}

std::optional<bool> SessionExchange::permission(const std::atomic<bool>& flag) const {
  // The end of a session raises its stop flag before it takes the permissions away: a
  // permission read as off with the stop raised was taken by the end.
  const bool allowed = flag.load();
  if (!allowed && stop_->load()) return std::nullopt;
  return allowed;
}

bool SessionExchange::offer(core::ByteView message) {
  AppState& state = app_.state();
  const SessionState& session = state.session;
  if (message.size() > 3 && core::starts_with_tag(message, core::tags::kClipboard)) {
    if (auto allowed = permission(*session.clipboard_enabled)) {
      handle_clipboard_frame(app_, link_, *allowed, message);
    }
    return true;
  }
  const auto chat = permission(*session.chat_enabled);
  // A chat signal is acted on only while chat is permitted, so it needs no end of its own.
  if (handle_chat_signal_frame(app_, chat.value_or(false), message)) return true;
  if (message.size() >= 4 && core::starts_with_tag(message, core::tags::kChat)) {
    if (chat) handle_chat_frame(app_, *chat, message, link_);
    return true;
  }
  if (file_frame_kind(message) == FileFrameKind::Other) return false;
  if (auto allowed = permission(*session.files_enabled)) {
    dispatch_file_message(app_, state.transfers, *allowed, message, link_);
  }
  return true;
}

bool SessionExchange::pass() {
  const bool sent = pump_file_transfers(app_, app_.state().transfers, link_);
  poll_clipboard_changes(watch_, app_, link_, app_.state().session.clipboard_enabled->load());
  return sent;
}

std::chrono::steady_clock::duration SessionExchange::next_pass_in() const {
  AppState& state = app_.state();
  auto due = std::chrono::steady_clock::duration::max();
  if (state.transfers) {
    if (auto locked = state.transfers->lock(); locked && transfer_pass_due(**locked)) {
      due = kFilePassEvery;
    }
  }
  if (state.session.clipboard_enabled->load()) {
    due = std::min(due, std::max(watch_.next_poll - state.clock.monotonic(),
                                 std::chrono::steady_clock::duration::zero()));
  }
  return due;
}

void SessionExchange::end() { end_session_transfers(app_, app_.state().transfers, link_); }

}  // namespace hv::desktop
