#pragma once
// What the clipboard sharing and the chat keep for the life of the process: the chat
// history with its window request, and the clipboard memory that tells this program's
// own clipboard writes from the user's. Memory only, never written to disk.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "relay/frames.hpp"

namespace hv::desktop {

// One chat message, as it travels in "RCH1" and as the history keeps it.
struct ChatMessage {
  std::string message_id;
  std::string session_id;
  relay::Role sender = relay::Role::Client;
  std::string text;
  core::uint128 timestamp_unix_ms = 0;
  bool operator==(const ChatMessage&) const = default;
};

inline constexpr std::size_t kMaxChatHistory = 100;

struct ChatState {
  // The current session's messages, oldest first, at most 100, no message id twice.
  core::Guarded<std::vector<ChatMessage>> history;
  // Set while a thread that opens the chat window is under way: a burst of incoming
  // messages asks for the window once.
  std::atomic<bool> window_opening{false};
};

struct ClipboardMemory {
  // The clipboard's change number read right after this program last wrote to it. Its
  // lock (the clipboard lock) is held around each such write and the reading of the
  // number after it, and around the watcher's comparison.
  core::Guarded<std::optional<std::uint32_t>> own_write_sequence;
  // The newline-normalised text and the file list (paths joined by LF) last seen, sent
  // or written here.
  core::Guarded<std::optional<std::string>> last_shared_text;
  core::Guarded<std::optional<std::string>> last_shared_files;
};

}  // namespace hv::desktop
