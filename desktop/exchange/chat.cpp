/*
 * Turns the peer's chat frames and signals into stored history, interface events and a visible
 * chat window. A message is decoded, matched to the session, given its real sender, checked for
 * permission and recorded, and only then announced. The history sits behind a lock in the
 * application state, next to a flag that the window thread and its callers share.
 */
#include "desktop/exchange/chat.hpp"

#include "core/log.hpp"
#include "core/message_tags.hpp"
#include "core/threads.hpp"
#include "desktop/frontend/aux_windows.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

namespace {

void emit_typing(const AppHandle& app, bool active) {
  (void)app.events().emit("chat-typing", to_json(ChatTyping{active}));
}

// Ids, sender and time stay empty because nothing from a frame that failed its checks is shown.
ChatEntry failed_entry() {
  return ChatEntry{"", "", "", "", 0, "failed", std::string(kInvalidChatMessage)};
}

}  // namespace

ChatEntry chat_entry_from_message(const ChatMessage& message, std::string status,
                                  std::optional<std::string> error) {
  return ChatEntry{
      message.message_id, message.session_id,        std::string(session_role_text(message.sender)),
      message.text,       message.timestamp_unix_ms, std::move(status),
      std::move(error)};
}

void emit_chat_message(const AppHandle& app, const ChatEntry& entry) {
  (void)app.events().emit("chat-message", to_json(entry));
}

bool handle_chat_signal_frame(const AppHandle& app, bool permitted, core::ByteView frame) {
  const auto signal = decode_chat_signal(frame);
  if (!signal) return false;
  // A signal without permission still returns true: it is used up here without effect, whereas
  // false means the frame was no chat signal.
  if (!permitted) return true;
  switch (*signal) {
    case ChatSignal::Typing:
      emit_typing(app, true);
      break;
    case ChatSignal::Idle:
      emit_typing(app, false);
      break;
    case ChatSignal::Open:
      open_chat_window_async(app);
      break;
  }
  return true;
}

void handle_chat_frame(const AppHandle& app, bool permitted, core::ByteView frame,
                       const SessionLink& link) {
  // A frame with another tag is ignored silently. One of exactly 4 bytes with the chat tag passes
  // here, fails to decode and shows up as "failed".
  if (frame.size() < 4 || !core::starts_with_tag(frame, core::tags::kChat)) return;
  auto message = decode_chat_frame(frame);
  if (!message || !link.channel || message->session_id != link.channel->session_id) {
    emit_chat_message(app, failed_entry());
    return;
  }
  // Whatever the frame says, it was written on the other side.
  message->sender = peer_of(link.role);
  if (!permitted) {
    ChatMessage shown = *message;
    shown.text.clear();
    emit_chat_message(app,
                      chat_entry_from_message(shown, "denied", std::string(kNoChatPermission)));
    return;
  }
  // Built before recording, because the message is moved into the history.
  const ChatEntry entry = chat_entry_from_message(*message, "received");
  if (auto history = app.state().chat->history.lock()) {
    // A repeated id ends here, before any event or window. If the lock is unusable, the message is
    // shown without being stored.
    if (!record_chat_message(**history, std::move(*message))) return;
  }
  emit_chat_message(app, entry);
  emit_typing(app, false);
  open_chat_window_async(app);
}

void open_chat_window_async(const AppHandle& app) {
  auto chat = app.state().chat;
  // Test and set are one atomic step, so two callers at the same moment cannot both start a
  // thread.
  if (chat->window_opening.exchange(true)) return;
  const bool started = core::spawn_detached("chat window", [app, chat] {
    auto shown = show_chat_window(app.shell(), app.events(), app.state().branding.short_name);
    // Cleared on success and failure alike, so that a later request can try again.
    chat->window_opening.store(false);
    if (!shown) {
      core::log_warn("hv_desktop", "sohbet penceresi açılamadı", {{"error", shown.error().text}});
    }
  });
  // Without a thread nobody else would clear the flag, and later requests would all be turned
  // away.
  if (!started) chat->window_opening.store(false);
}

std::vector<ChatEntry> list_chat_messages(AppState& state) {
  std::vector<ChatEntry> entries;
  auto history = state.chat->history.lock();
  if (!history) return entries;
  for (const auto& message : **history) {
    entries.push_back(chat_entry_from_message(message, "stored"));
  }
  return entries;
}

void clear_chat_history(AppState& state) {
  // This also forgets the ids, so a message repeated after clearing is accepted as new.
  if (auto history = state.chat->history.lock()) (*history)->clear();
}

}  // namespace hv::desktop
