/*
 * Applies input events to the desktop through the injector and remembers what is held down, so
 * that it can be let go later. Permission is checked before anything is injected. A mouse event
 * moves the pointer and then acts with a button or the wheel; a keyboard event presses a key or
 * types text. The held state is recorded in press and press_code, and release_buttons and
 * release_keys work from that record and clear it.
 */
#include "input_control/injection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/utf8.hpp"
#include "input_control/key_table.hpp"

namespace hv::input_control {

namespace {

using platform::PointerButton;

std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// round((size − 1) × fraction) in single precision, half away from zero.
std::int64_t offset_along(std::int32_t size, float fraction) {
  // The last pixel has index size - 1, so a width of 1920 maps 1 to 1919 and 0.5 to 959.5, rounded
  // to 960.
  const float span = static_cast<float>(std::max(size, 1) - 1);
  const float scaled = std::round(span * std::clamp(fraction, 0.0f, 1.0f));
  return static_cast<std::int64_t>(scaled);
}

std::size_t button_slot(PointerButton button) { return static_cast<std::size_t>(button); }

}  // namespace

std::string_view input_error_text(InputError error) {
  switch (error) {
    case InputError::InjectFailed:
      return "girdi olayı uygulanamadı";
    case InputError::ScreenSizeUnavailable:
      return "ekran boyutu alınamadı";
    case InputError::PermissionDenied:
      return "girdi izni kapalı";
  }
  return "girdi olayı uygulanamadı";
}

Pixel map_position(float x, float y, const platform::ScreenArea& target) {
  // The sum is made in 64 bits and narrowed afterwards, so an area near the edge of the 32-bit
  // range stops at the limit instead of wrapping. With left 1920 and width 1920, x = 1 gives 3839.
  return {saturate(target.left + offset_along(target.width, x)),
          saturate(target.top + offset_along(target.height, y))};
}

InputResult RemoteInput::move_to(float x, float y, std::optional<platform::ScreenArea> captured) {
  if (!captured) {
    // The primary screen is asked for anew on each such event, so its current size applies.
    captured = injector_.primary_screen();
    if (!captured || captured->width < 1 || captured->height < 1) {
      return std::unexpected(InputError::ScreenSizeUnavailable);
    }
  }
  const Pixel pixel = map_position(x, y, *captured);
  if (!injector_.move_pointer(pixel.x, pixel.y)) {
    return std::unexpected(InputError::InjectFailed);
  }
  return {};
}

bool RemoteInput::press(PointerButton button, bool down) {
  const bool ok = injector_.press_button(button, down);
  // A button without a slot is sent but not counted as held. A refused press is counted too, so a
  // later release covers a press that may have had some effect.
  if (button_slot(button) < held_buttons_.size()) {
    // A refused release leaves the button counted as held, so the end retries it.
    if (down || ok) held_buttons_[button_slot(button)] = down;
  }
  return ok;
}

// When the press is refused no release follows here; a button with a slot stays counted as held
// and is released by release_buttons.
bool RemoteInput::click(PointerButton button) {
  return press(button, true) && press(button, false);
}

bool RemoteInput::turn_wheel(std::int32_t delta) {
  // A turn the other way starts afresh: the user reversed, the remainder is stale.
  if (delta != 0 && wheel_carry_ != 0 && (delta > 0) != (wheel_carry_ > 0)) wheel_carry_ = 0;
  // Small turns add up until they fill a notch: 50 and then 100 make 150, which turns one notch
  // and carries 30. Division truncates toward zero, so both directions behave alike.
  const std::int64_t total = wheel_carry_ + delta;
  const std::int64_t notches = std::clamp<std::int64_t>(
      total / kWheelNotch, -kMaxWheelNotchesPerEvent, kMaxWheelNotchesPerEvent);
  constexpr std::int64_t kMaxCarry = std::int64_t{kMaxWheelNotchesPerEvent} * kWheelNotch;
  // Units beyond the event's maximum wait for the next event, up to ten notches; the rest is
  // dropped. A delta of 3000 turns 10 notches, leaves 1800 and carries 1200.
  wheel_carry_ = std::clamp(total - notches * kWheelNotch, -kMaxCarry, kMaxCarry);
  const PointerButton button = notches > 0 ? PointerButton::WheelUp : PointerButton::WheelDown;
  // The carry is already settled, so notches left after a refused click are not tried again.
  for (std::int64_t i = 0; i < std::abs(notches); ++i) {
    if (!click(button)) return false;
  }
  return true;
}

InputResult RemoteInput::apply_mouse_event(bool allowed, const MouseEvent& event,
                                           std::optional<platform::ScreenArea> captured) {
  if (!allowed) return std::unexpected(InputError::PermissionDenied);
  // The pointer moves first so that the button or wheel acts at the event's own position; if the
  // move fails, nothing is pressed at the old place.
  if (auto moved = move_to(event.x, event.y, captured); !moved) return moved;
  bool ok = true;
  switch (event.type) {
    case MouseEventType::Move:
      break;
    case MouseEventType::LeftClick:
      ok = click(PointerButton::Left);
      break;
    case MouseEventType::RightClick:
      ok = click(PointerButton::Right);
      break;
    case MouseEventType::MiddleClick:
      ok = click(PointerButton::Middle);
      break;
    case MouseEventType::DoubleClick:
      ok = click(PointerButton::Left) && click(PointerButton::Left);
      break;
    case MouseEventType::Wheel:
      ok = turn_wheel(event.delta);
      break;
    case MouseEventType::Drag:
      // A second press while the button is held would be a click the user never made.
      if (event.down && held_buttons_[button_slot(PointerButton::Left)]) break;
      ok = press(PointerButton::Left, event.down);
      break;
  }
  if (!ok) return std::unexpected(InputError::InjectFailed);
  return {};
}

std::optional<platform::KeyNumber> RemoteInput::key_of(std::string_view code) {
  const auto scancode = scancode_for_code(code);
  if (!scancode) return std::nullopt;
  return injector_.key_at(*scancode);
}

InputResult RemoteInput::press_code(std::string_view code, bool down) {
  // A held code keeps the key found at its first press, so repeats and the release reach that key
  // even if the injector would now answer differently.
  auto held = held_keys_.find(code);
  const auto key = held != held_keys_.end() ? std::optional(held->second) : key_of(code);
  if (!key) return std::unexpected(InputError::InjectFailed);
  const bool ok = injector_.press_key(*key, down);
  // The key is recorded even when the press was refused, and stays recorded when a release is
  // refused, so release_keys still lets it go.
  if (down) {
    held_keys_.insert_or_assign(std::string(code), *key);
  } else if (ok) {
    held_keys_.erase(std::string(code));
  }
  if (!ok) return std::unexpected(InputError::InjectFailed);
  return {};
}

bool RemoteInput::tap_key(std::string_view code) {
  auto key = key_of(code);
  return key && injector_.press_key(*key, true) && injector_.press_key(*key, false);
}

InputResult RemoteInput::type_text(std::string_view text) {
  for (char32_t c : core::utf8_scalars(text)) {
    bool ok = false;
    // Tab and line breaks are sent as key presses, the other characters as text. These taps press
    // and release at once and are not entered in held_keys_.
    if (c == U'\t') {
      ok = tap_key("Tab");
    } else if (c == U'\n' || c == U'\r') {
      ok = tap_key("Enter");
    } else {
      ok = injector_.type_character(c);
    }
    // Typing stops at the first failure; the characters before it stay typed.
    if (!ok) return std::unexpected(InputError::InjectFailed);
  }
  return {};
}

InputResult RemoteInput::apply_keyboard_event(bool allowed, const KeyboardEvent& event) {
  if (!allowed) return std::unexpected(InputError::PermissionDenied);
  switch (event.type) {
    case KeyboardEventType::KeyDown:
      return press_code(event.code, true);
    case KeyboardEventType::KeyUp:
      return press_code(event.code, false);
    case KeyboardEventType::Text:
      return type_text(event.text);
  }
  return std::unexpected(InputError::InjectFailed);
}

void RemoteInput::release_buttons() {
  for (std::size_t slot = 0; slot < held_buttons_.size(); ++slot) {
    // The slot is cleared whatever the injector answers, so each held button gets one release here
    // and a second call sends nothing.
    if (held_buttons_[slot]) injector_.press_button(static_cast<PointerButton>(slot), false);
    held_buttons_[slot] = false;
  }
  wheel_carry_ = 0;
}

void RemoteInput::release_keys() {
  // Two codes may have pressed the same host key; the set releases it once.
  std::set<platform::KeyNumber> keys;
  for (const auto& [code, key] : held_keys_) keys.insert(key);
  for (platform::KeyNumber key : keys) injector_.press_key(key, false);
  held_keys_.clear();
}

}  // namespace hv::input_control
