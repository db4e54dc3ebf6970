#pragma once
// The operator's pointer and keyboard events and their JSON form, tagged by "type".
// The same form is the body of `HVM1`/`HVK1` messages and the `event` argument of the
// input commands. Range and content checks on the values are the injector's, not here.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace hv::input_control {

enum class MouseEventType : std::uint8_t {
  Move,
  LeftClick,
  RightClick,
  DoubleClick,
  MiddleClick,
  Wheel,
  Drag
};

// "move", "leftClick", "rightClick", "doubleClick", "middleClick", "wheel", "drag".
std::string_view mouse_event_type_name(MouseEventType t);

struct MouseEvent {
  MouseEventType type = MouseEventType::Move;
  float x = 0;             // fraction of the captured monitor's width
  float y = 0;             // fraction of its height
  std::int32_t delta = 0;  // Wheel only
  bool down = false;       // Drag only: pressed (true) or released

  bool operator==(const MouseEvent&) const = default;
};

enum class KeyboardEventType : std::uint8_t { KeyDown, KeyUp, Text };

// "keyDown", "keyUp", "text".
std::string_view keyboard_event_type_name(KeyboardEventType t);

struct KeyboardEvent {
  KeyboardEventType type = KeyboardEventType::KeyDown;
  // KeyDown and KeyUp.
  std::string code;
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  // Text.
  std::string text;

  bool operator==(const KeyboardEvent&) const = default;
};

core::JsonResult<void> read_json(const core::JsonValue& v, MouseEvent& out);
core::JsonResult<void> read_json(const core::JsonValue& v, KeyboardEvent& out);
// Only the variant's keys, "type" first; positions as `format_position` writes them
// (null when not finite).
core::JsonValue to_json(const MouseEvent& e);
core::JsonValue to_json(const KeyboardEvent& e);

// Readers take an object with "type" anywhere among the keys, or an array holding the
// type and then the variant's fields in order (trailing fields with a default may be
// left out).
// An already parsed command argument.
core::JsonResult<MouseEvent> mouse_event_from_value(const core::JsonValue& v);
core::JsonResult<KeyboardEvent> keyboard_event_from_value(const core::JsonValue& v);
// A message body (everything after the magic).
core::JsonResult<MouseEvent> parse_mouse_event(std::string_view text);
core::JsonResult<KeyboardEvent> parse_keyboard_event(std::string_view text);
// Compact JSON text.
std::string mouse_event_to_json(const MouseEvent& e);
std::string keyboard_event_to_json(const KeyboardEvent& e);

// Shortest text that reads back as the same float, plain with a fractional digit
// ("0.0", "0.5", "1.0"); exponent form only for positive values below 0.000001 ("1e-7").
// Empty for a value that is not finite.
std::string format_position(float value);

}  // namespace hv::input_control
