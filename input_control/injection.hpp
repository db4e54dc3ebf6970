#pragma once
// The operator's decoded mouse and keyboard events applied to the host's desktop through
// an injector: positions mapped onto the captured monitor, key codes through the key
// table to the host's key at that place, text typed character by character. One `RemoteInput` per
// hosted session keeps what that session holds down (buttons, keys) and the wheel's remainder, and
// lets it all go when the session ends, so nothing stays pressed on the host.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "input_control/events.hpp"
#include "platform/input_injector.hpp"

namespace hv::input_control {

enum class InputError : std::uint8_t { InjectFailed, ScreenSizeUnavailable, PermissionDenied };

// "girdi olayı uygulanamadı", "ekran boyutu alınamadı", "girdi izni kapalı".
std::string_view input_error_text(InputError error);

using InputResult = std::expected<void, InputError>;

struct Pixel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Pixel&) const = default;
};

// The desktop pixel that a position of the operator's picture (0…1 each way, clamped)
// names on `target`: 0 is the left column or top row, 1 the last one, never past it. A
// width or height below 1 counts as 1.
Pixel map_position(float x, float y, const platform::ScreenArea& target);

// One wheel notch in the event's units; at most this many notches leave per event.
inline constexpr std::int32_t kWheelNotch = 120;
inline constexpr std::int32_t kMaxWheelNotchesPerEvent = 10;

class RemoteInput {
 public:
  explicit RemoteInput(platform::InputInjector& injector) : injector_(injector) {}
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;
  // Releases everything still held.
  ~RemoteInput() { release_all(); }

  // `allowed` false: nothing at all is injected. `captured` is the monitor area the
  // stream shows; without one the primary monitor is the target.
  InputResult apply_mouse_event(bool allowed, const MouseEvent& event,
                                std::optional<platform::ScreenArea> captured);
  InputResult apply_keyboard_event(bool allowed, const KeyboardEvent& event);

  // Lets go of every button this session holds and forgets the wheel's remainder.
  void release_buttons();
  // Lets go of every key this session holds.
  void release_keys();
  void release_all() {
    release_buttons();
    release_keys();
  }

 private:
  InputResult move_to(float x, float y, std::optional<platform::ScreenArea> captured);
  bool press(platform::PointerButton button, bool down);
  bool click(platform::PointerButton button);
  bool turn_wheel(std::int32_t delta);
  // The host key for a code of the key table.
  std::optional<platform::KeyNumber> key_of(std::string_view code);
  InputResult press_code(std::string_view code, bool down);
  bool tap_key(std::string_view code);
  InputResult type_text(std::string_view text);

  platform::InputInjector& injector_;
  // Left, middle and right: pressed through this session and not released since.
  std::array<bool, 3> held_buttons_{};
  // Key codes held down, with the key each one pressed (so the release hits that key
  // even when another code maps to the same one).
  std::map<std::string, platform::KeyNumber, std::less<>> held_keys_;
  // Wheel units received but not yet turned, never more than the per-event maximum.
  std::int64_t wheel_carry_ = 0;
};

}  // namespace hv::input_control
