#pragma once
// The front end's clipboard and chat commands. Each takes the session's channel, checks
// the permission, sends one message and tells every window what happened.
#include <expected>
#include <string>
#include <vector>

#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

class AppState;

// ---- clipboard

// Sends the local clipboard's text to the peer ("send", "sent").
std::expected<ClipboardShareEvent, std::string> push_clipboard_text(const AppHandle& app);
// Asks the peer for its clipboard's text ("receive", "requested"); the answer arrives as
// "applied".
std::expected<ClipboardShareEvent, std::string> request_remote_clipboard(const AppHandle& app);

// ---- chat

// The message as sent ("sent"), also emitted as `chat-message`.
std::expected<ChatEntry, std::string> send_chat_message(const AppHandle& app,
                                                        const std::string& text);
// `kind`: "typing", "idle" or "open"; whether the signal left is not reported.
std::expected<void, std::string> send_chat_signal(const AppHandle& app, const std::string& kind);

struct ChatRole {
  std::string role;  // "client" or "viewer"
  bool compact = false;
};
core::JsonValue to_json(const ChatRole& role);
ChatRole get_chat_role(AppState& state);

}  // namespace hv::desktop
