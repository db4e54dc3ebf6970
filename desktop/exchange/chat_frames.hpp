#pragma once
// Chat on the session link: the text rule of a message, the chat frame ("RCH1" + one
// `ChatMessage` as compact JSON), the chat signal frame ("RCS1" + 'T', 'I' or 'O') and the
// bounded history without repeated message ids.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "desktop/state/exchange_state.hpp"

namespace hv::desktop {

inline constexpr std::size_t kMaxChatTextChars = 2000;
// Longest message id and session id, in bytes, made here or taken from the peer.
inline constexpr std::size_t kMaxChatIdBytes = 64;

enum class ChatSignal { Typing, Idle, Open };

// Control characters but line breaks and tabs removed, and direction overrides, Unicode
// white space trimmed at both ends, then cut to its first 2000 characters; none when
// nothing is left.
std::optional<std::string> normalize_chat_text(std::string_view text);

// A message to send: a new random id, the trimmed session id (1 to 64 bytes) and the
// normalised text; none when either is unfit.
std::optional<ChatMessage> new_chat_message(std::string_view session_id, relay::Role sender,
                                            std::string_view text, core::uint128 time_unix_ms);

std::expected<core::Bytes, std::string> encode_chat_frame(const ChatMessage& message);
// "sohbet çerçevesi değil", the JSON reader's text, "boş mesaj", "eksik kimlik", or
// "kimlik çok uzun" for an id over 64 bytes. Ids are kept as sent otherwise.
std::expected<ChatMessage, std::string> decode_chat_frame(core::ByteView frame);

core::Bytes encode_chat_signal(ChatSignal signal);
// None for anything but the three 5-byte signal frames.
std::optional<ChatSignal> decode_chat_signal(core::ByteView frame);

// Appends `message` unless its id is in the history already, then keeps the newest 100.
// True when it was added.
bool record_chat_message(std::vector<ChatMessage>& history, ChatMessage message);

}  // namespace hv::desktop
