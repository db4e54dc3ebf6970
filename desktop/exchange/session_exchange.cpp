#include "desktop/exchange/session_exchange.hpp"

#include <algorithm>

#include "core/message_tags.hpp"
#include "desktop/exchange/chat.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

SessionExchange::SessionExchange(AppHandle app, SessionLink link)
    : app_(std::move(app)), link_(std::move(link)) {
  reset_clipboard_watch(app_, watch_);
}

bool SessionExchange::offer(core::ByteView message) {
  const SessionState& session = app_.state().session;
  if (message.size() > 3 && core::starts_with_tag(message, core::tags::kClipboard)) {
    handle_clipboard_frame(app_, link_, session.clipboard_enabled->load(), message);
    return true;
  }
  if (handle_chat_signal_frame(app_, session.chat_enabled->load(), message)) return true;
  if (message.size() >= 4 && core::starts_with_tag(message, core::tags::kChat)) {
    handle_chat_frame(app_, session.chat_enabled->load(), message, link_);
    return true;
  }
  return offer_exchange_message(app_, message, link_);
}

bool SessionExchange::pass() {
  const bool sent = pump_outgoing_transfers(app_, app_.state().transfers, link_);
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

void SessionExchange::end() { end_session_transfers(app_, app_.state().transfers); }

}  // namespace hv::desktop
