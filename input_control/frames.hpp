#pragma once
// HVM1 and HVK1: the operator's mouse and keyboard events as session link messages, the
// four magic bytes followed by the event's compact JSON. Positions are clamped to 0…1 and
// keyboard events sanitised on both sides.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::input_control {

// The event records as the frames carry them.
enum class MouseEventType : std::uint8_t { Move, LeftClick, RightClick, DoubleClick, MiddleClick, Wheel, Drag };

struct MouseEvent {
  MouseEventType type = MouseEventType::Move;
  float x = 0;
  float y = 0;
  std::int32_t delta = 0;  // Wheel only
  bool down = false;       // Drag only
  bool operator==(const MouseEvent&) const = default;
};

enum class KeyboardEventType : std::uint8_t { KeyDown, KeyUp, Text };

struct KeyboardEvent {
  KeyboardEventType type = KeyboardEventType::KeyDown;
  std::string code;  // KeyDown, KeyUp
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  std::string text;  // Text
  bool operator==(const KeyboardEvent&) const = default;
};

using Frame = std::vector<std::uint8_t>;

std::expected<Frame, std::string> encode_mouse_frame(const MouseEvent& event);
std::expected<Frame, std::string> encode_keyboard_frame(const KeyboardEvent& event);
std::expected<MouseEvent, std::string> decode_mouse_frame(std::span<const std::uint8_t> frame);
std::expected<KeyboardEvent, std::string> decode_keyboard_frame(std::span<const std::uint8_t> frame);

// Trimmed code of 1 to 32 bytes of A-Z, a-z, 0-9 and '_'; key cut to 8 characters; text
// cut to 32 characters and never empty.
std::optional<KeyboardEvent> sanitize_keyboard_event(const KeyboardEvent& event);
std::optional<std::string> sanitize_key_code(std::string_view code);

// Shortest text that reads back as the same float, plain with a fractional digit
// ("0.0", "0.5", "1.0"); exponent form only for positive values below 0.000001 ("1e-7").
std::string format_position(float value);

}  // namespace hv::input_control
