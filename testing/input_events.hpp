/*
 * Builds mouse and keyboard events from a few arguments and returns them by value; a field that a
 * helper does not set stays as default construction left it. Drag and wheel events go through
 * mouse_event for type and position, then add their own field.
 */
#pragma once
// The operator's input events in one line each, for the input tests.
#include <string>

#include "input_control/events.hpp"

namespace hv::testing {

inline input_control::MouseEvent mouse_event(input_control::MouseEventType type, float x = 0.5f,
                                             float y = 0.5f) {
  input_control::MouseEvent e;
  e.type = type;
  e.x = x;
  e.y = y;
  return e;
}
inline input_control::MouseEvent drag_event(bool down, float x = 0, float y = 0) {
  auto e = mouse_event(input_control::MouseEventType::Drag, x, y);
  e.down = down;
  return e;
}
// The position is fixed at 0, 0 here, not mouse_event's default of 0.5, 0.5.
inline input_control::MouseEvent wheel_event(std::int32_t delta) {
  auto e = mouse_event(input_control::MouseEventType::Wheel, 0, 0);
  e.delta = delta;
  return e;
}
inline input_control::KeyboardEvent key_event(input_control::KeyboardEventType type,
                                              std::string code) {
  input_control::KeyboardEvent e;
  e.type = type;
  e.code = std::move(code);
  return e;
}
inline input_control::KeyboardEvent text_event(std::string text) {
  input_control::KeyboardEvent e;
  e.type = input_control::KeyboardEventType::Text;
  e.text = std::move(text);
  return e;
}

}  // namespace hv::testing
