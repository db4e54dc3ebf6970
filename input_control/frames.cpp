/*
 * Packs input events into tagged messages and unpacks them, cleaning the values in both
 * directions. Encoding cleans the event before writing its JSON behind the tag; decoding strips
 * the tag, parses the body, reads the event and cleans it again, so the result keeps the limits
 * whatever the sender did. The error texts tell a missing tag or body from a body that cannot be
 * used.
 */
#include "input_control/frames.hpp"

#include <cmath>

#include "core/message_tags.hpp"
#include "core/text_frame.hpp"
#include "core/utf8.hpp"

namespace hv::input_control {

namespace {

// A NaN fails every comparison and comes back unchanged, which is why encode_mouse_frame refuses
// it beforehand.
float clamp_position(float v) {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v == 0.0f ? 0.0f : v;  // also turns -0 into 0
}

// The body after `tag`; a message that is only the tag has no body either.
std::optional<std::string_view> body_after(core::ByteView frame, core::MessageTag tag) {
  auto body = core::text_frame_body(frame, tag);
  if (!body || body->empty()) return std::nullopt;
  return body;
}

}  // namespace

std::optional<std::string> sanitize_key_code(std::string_view code) {
  std::string_view trimmed = core::utf8_trim(code);
  // The limit applies after trimming, so surrounding blanks do not count. It is in bytes, which
  // equal characters here since only ASCII passes the loop below.
  if (trimmed.empty() || trimmed.size() > 32) return std::nullopt;
  for (char c : trimmed) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<KeyboardEvent> sanitize_keyboard_event(const KeyboardEvent& event) {
  KeyboardEvent out = event;
  if (event.type == KeyboardEventType::Text) {
    // Text is cut but not trimmed: a single space is valid input and must survive.
    out.text = std::string(core::utf8_take(event.text, 32));
    if (out.text.empty()) return std::nullopt;
    return out;
  }
  auto code = sanitize_key_code(event.code);
  if (!code) return std::nullopt;
  out.code = std::move(*code);
  // Unlike the code, the key may be empty; a long one is shortened instead of refusing the event.
  out.key = std::string(core::utf8_take(event.key, 8));
  return out;
}

std::expected<Frame, std::string> encode_mouse_frame(const MouseEvent& event) {
  // Clamping brings an infinity into 0…1; only a NaN has no position to write.
  if (std::isnan(event.x) || std::isnan(event.y)) return std::unexpected("mouse json");
  MouseEvent clamped = event;
  clamped.x = clamp_position(event.x);
  clamped.y = clamp_position(event.y);
  return core::encode_text_frame(core::tags::kMouse, mouse_event_to_json(clamped));
}

std::expected<Frame, std::string> encode_keyboard_frame(const KeyboardEvent& event) {
  auto clean = sanitize_keyboard_event(event);
  if (!clean) return std::unexpected("klavye olayı geçersiz");
  return core::encode_text_frame(core::tags::kKeyboard, keyboard_event_to_json(*clean));
}

std::expected<MouseEvent, std::string> decode_mouse_frame(core::ByteView frame) {
  auto body = body_after(frame, core::tags::kMouse);
  if (!body) return std::unexpected("mouse başlığı yok");
  auto v = core::parse_json(*body);
  if (!v) return std::unexpected("mouse gövdesi bozuk");
  auto e = mouse_event_from_value(*v);
  if (!e) return std::unexpected("mouse gövdesi bozuk");
  e->x = clamp_position(e->x);
  e->y = clamp_position(e->y);
  return *e;
}

std::expected<KeyboardEvent, std::string> decode_keyboard_frame(core::ByteView frame) {
  auto body = body_after(frame, core::tags::kKeyboard);
  if (!body) return std::unexpected("keyboard başlığı yok");
  auto v = core::parse_json(*body);
  if (!v) return std::unexpected("keyboard gövdesi bozuk");
  auto e = keyboard_event_from_value(*v);
  if (!e) return std::unexpected("keyboard gövdesi bozuk");
  // The caller receives the cleaned copy, with the code trimmed and the key or text shortened, not
  // the event as the message held it.
  auto clean = sanitize_keyboard_event(*e);
  if (!clean) return std::unexpected("keyboard gövdesi geçersiz");
  return *clean;
}

}  // namespace hv::input_control
