#pragma once
// The chat of a running session on this side: the history kept in the application
// state, what the session threads do with the peer's chat frames and signals, the chat
// window that an incoming message brings up, and the events `chat-message` and
// `chat-typing`. Module `hv_desktop::lib`.
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "desktop/exchange/chat_frames.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/frontend/ui_payloads.hpp"

namespace hv::desktop {

class AppHandle;
class AppState;

inline constexpr std::string_view kInvalidChatMessage = "Geçersiz sohbet mesajı.";
inline constexpr std::string_view kNoChatPermission = "Sohbet izni yok.";

ChatEntry chat_entry_from_message(const ChatMessage& message, std::string status,
                                  std::optional<std::string> error = std::nullopt);
// `chat-message` to every window; a refusal is ignored.
void emit_chat_message(const AppHandle& app, const ChatEntry& entry);

// True when `frame` is a chat signal (acted on only while chat is permitted): typing and
// idle become `chat-typing`, open brings up the chat window.
bool handle_chat_signal_frame(const AppHandle& app, bool permitted, core::ByteView frame);
// A chat frame from the peer. The message is shown as written by the peer whatever
// sender it names, and must carry the session's id. An undecodable one or one of another
// session is "failed", one while chat is not permitted "denied"; an accepted one is
// stored, shown as "received" and brings up the chat window. A message whose id the
// history holds already is ignored.
void handle_chat_frame(const AppHandle& app, bool permitted, core::ByteView frame,
                       const SessionLink& link);

// Brings up the chat window on a thread of its own; while one such thread is under way a
// further request adds nothing.
void open_chat_window_async(const AppHandle& app);

// The history, oldest first, as "stored" entries; empty when its lock is unusable.
std::vector<ChatEntry> list_chat_messages(AppState& state);
void clear_chat_history(AppState& state);

}  // namespace hv::desktop
