#pragma once
// Synthetic pointer and keyboard input on the desktop, as if a local user moved the mouse
// and pressed keys. Positions are desktop pixels; keys are the keyboard's own key numbers,
// found from the physical key's scancode, so the desktop's own layout decides what a key
// types.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/screen.hpp"

namespace hv::platform {

// The wheel is two buttons: one press and release of WheelUp (away from the user) or
// WheelDown is one notch.
enum class PointerButton : std::uint8_t { Left, Middle, Right, WheelUp, WheelDown };

// A physical key by its Linux input scancode (KEY_A is 30): its place on the keyboard,
// whatever the layout makes it type.
using ScanCode = std::uint16_t;
using KeyNumber = std::uint32_t;

// Every call reports false when the desktop refused the input or is gone.
class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // False once the connection to the desktop is gone for good: every call fails from then
  // on, and only a newly opened injector can work again.
  virtual bool connected() const = 0;

  // The primary monitor, the target of pointer positions when no captured area is known;
  // none when the desktop cannot tell.
  virtual std::optional<ScreenArea> primary_screen() = 0;
  virtual bool move_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual bool press_button(PointerButton button, bool down) = 0;
  // The key at the place of `scancode` on the desktop's current keyboard map; none when
  // the map has no such key.
  virtual std::optional<KeyNumber> key_at(ScanCode scancode) = 0;
  virtual bool press_key(KeyNumber key, bool down) = 0;
  // Types one Unicode character (a press and a release), also when no key gives it:
  // through a key of the current layout that gives it, with the Shift or AltGr it needs
  // pressed around it (and released again), else through a key bound to it for the moment.
  virtual bool type_character(char32_t character) = 0;
};

// Opens an injector on the desktop for the calling thread.
using InjectorOpener = std::function<std::expected<std::shared_ptr<InputInjector>, std::string>()>;

}  // namespace hv::platform
