/*
 * Converts chat messages and signals between their in-memory form and the bytes on the link, and
 * applies the limits on text, ids and history. An outgoing message is built by new_chat_message,
 * which enforces the limits, and then encoded without further checks. An incoming one has its
 * limits applied again while decoding, and record_chat_message then decides whether it is new.
 * Messages pass through a separate wire struct whose field table serves both directions.
 */
#include "desktop/exchange/chat_frames.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/message_tags.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace hv::desktop {

namespace {

using core::JsonResult;
using core::JsonValue;

// The order matters: reading and writing both take index 0 as the client and 1 as the viewer.
constexpr std::string_view kRoleNames[] = {"client", "viewer"};

// The sender as it travels: "client" / "viewer", or read from an object whose only key
// names the side with a null value.
struct WireSender {
  relay::Role role = relay::Role::Client;
};

// Accepts "viewer" as well as {"viewer":null}: for the object its key becomes the name, is found
// at index 1 and gives Viewer. An object with two keys or a value other than null is an invalid
// type. The key variable is declared outside the branch because name still points to it
// afterwards.
JsonResult<void> read_json(const JsonValue& v, WireSender& out) {
  const JsonValue* name = &v;
  JsonValue key;
  if (v.is_object()) {
    if (v.members().size() != 1 || !v.members()[0].value.is_null()) {
      return std::unexpected(core::json_invalid_type(v, "enum SessionRole"));
    }
    key = JsonValue::string(v.members()[0].key);
    name = &key;
  }
  auto index = core::json_variant(*name, kRoleNames);
  if (!index) return std::unexpected(index.error());
  out.role = *index == 0 ? relay::Role::Client : relay::Role::Viewer;
  return {};
}

JsonValue to_json(const WireSender& sender) {
  return JsonValue::string(kRoleNames[sender.role == relay::Role::Client ? 0 : 1]);
}

struct WireChat {
  std::string message_id;
  std::string session_id;
  WireSender sender;
  std::string text;
  core::uint128 timestamp_unix_ms = 0;
};

// One table drives both reading and writing, so renaming a field here changes what is sent and
// what is accepted from the peer.
constexpr core::JsonFields kChatMessageFields{
    core::field("messageId", &WireChat::message_id),
    core::field("sessionId", &WireChat::session_id), core::field("sender", &WireChat::sender),
    core::field("text", &WireChat::text),
    core::field("timestampUnixMs", &WireChat::timestamp_unix_ms)};

bool blank(std::string_view s) { return core::utf8_trim(s).empty(); }

constexpr std::uint8_t signal_letter(ChatSignal signal) {
  switch (signal) {
    case ChatSignal::Typing:
      return 'T';
    case ChatSignal::Idle:
      return 'I';
    case ChatSignal::Open:
      return 'O';
  }
  // Reached only for a value outside the enumeration.
  return 'I';
}

}  // namespace

std::optional<std::string> normalize_chat_text(std::string_view text) {
  // Line breaks and tabs stay; other controls and direction overrides go.
  const std::string shown = core::utf8_display_text(text, text.size(), true);
  // A view into the cleaned text, which must therefore live until the result is copied. Trimming
  // comes before the cut, so five leading spaces before 2000 letters cost none of the letters.
  const std::string_view trimmed = core::utf8_trim(shown);
  if (trimmed.empty()) return std::nullopt;
  return std::string(core::utf8_take(trimmed, kMaxChatTextChars));
}

std::optional<ChatMessage> new_chat_message(std::string_view session_id, relay::Role sender,
                                            std::string_view text, core::uint128 time_unix_ms) {
  auto normalized = normalize_chat_text(text);
  if (!normalized) return std::nullopt;
  const std::string_view id = core::utf8_trim(session_id);
  // Measured in bytes after trimming: an id of 64 bytes passes, one of 65 is refused.
  if (id.empty() || id.size() > kMaxChatIdBytes) return std::nullopt;
  return ChatMessage{core::new_uuid_text(), std::string(id), sender, std::move(*normalized),
                     time_unix_ms};
}

std::expected<core::Bytes, std::string> encode_chat_frame(const ChatMessage& message) {
  const WireChat wire{message.message_id,
                      message.session_id,
                      {message.sender},
                      message.text,
                      message.timestamp_unix_ms};
  const std::string json = core::write_json(kChatMessageFields.write(wire));
  core::ByteWriter w(4 + json.size());
  w.tag(core::tags::kChat).text(json);
  return w.take();
}

std::expected<ChatMessage, std::string> decode_chat_frame(core::ByteView frame) {
  // The tag alone, 4 bytes, is refused too, since no JSON follows it.
  if (frame.size() <= 4 || !core::starts_with_tag(frame, core::tags::kChat)) {
    return std::unexpected("sohbet çerçevesi değil");
  }
  auto doc = core::parse_json(core::as_text(frame.subspan(4)));
  if (!doc) return std::unexpected(doc.error().text);
  WireChat wire;
  if (auto read =
          kChatMessageFields.read(*doc, wire, "struct ChatMessage", core::JsonShape::ObjectOrArray);
      !read) {
    return std::unexpected(read.error().text);
  }
  ChatMessage message{std::move(wire.message_id), std::move(wire.session_id), wire.sender.role,
                      std::move(wire.text), wire.timestamp_unix_ms};
  // Applied again on receipt, so the text limit does not depend on the sender having kept to it.
  auto text = normalize_chat_text(message.text);
  if (!text) return std::unexpected("boş mesaj");
  message.text = std::move(*text);
  // Trimming serves only this test: an id of nothing but white space counts as missing, while
  // other ids keep the spaces they came with.
  if (blank(message.message_id) || blank(message.session_id)) {
    return std::unexpected("eksik kimlik");
  }
  // The history keeps up to 100 messages from the peer: their ids stay small.
  if (message.message_id.size() > kMaxChatIdBytes || message.session_id.size() > kMaxChatIdBytes) {
    return std::unexpected("kimlik çok uzun");
  }
  return message;
}

core::Bytes encode_chat_signal(ChatSignal signal) {
  core::ByteWriter w(5);
  w.tag(core::tags::kChatSignal).u8(signal_letter(signal));
  return w.take();
}

std::optional<ChatSignal> decode_chat_signal(core::ByteView frame) {
  if (frame.size() != 5 || !core::starts_with_tag(frame, core::tags::kChatSignal)) {
    return std::nullopt;
  }
  // Compares against the letters used for encoding, so the two directions cannot drift apart. A
  // new signal must also join this list, or it decodes as none.
  for (auto signal : {ChatSignal::Typing, ChatSignal::Idle, ChatSignal::Open}) {
    if (frame[4] == signal_letter(signal)) return signal;
  }
  return std::nullopt;
}

bool record_chat_message(std::vector<ChatMessage>& history, ChatMessage message) {
  const bool seen = std::any_of(history.begin(), history.end(), [&](const ChatMessage& m) {
    return m.message_id == message.message_id;
  });
  // Only messages still kept are compared, so an id that has fallen out of the history is accepted
  // again.
  if (seen) return false;
  history.push_back(std::move(message));
  // With 101 messages after the append, 101 - 100 = 1 is removed from the front, where the oldest
  // stands.
  if (history.size() > kMaxChatHistory) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxChatHistory));
  }
  return true;
}

}  // namespace hv::desktop
