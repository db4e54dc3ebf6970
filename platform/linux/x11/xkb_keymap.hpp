#pragma once
// The X server's current keyboard map, read through XKB: which key sits at a physical
// place (found by its XKB key name, so a server with any keycode set works) and which key,
// with which Shift or AltGr, types a character in the current group. A copy of the map at
// one moment: read it again to see a change of layout.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/input_injector.hpp"

typedef struct _XDisplay Display;
struct _XkbDesc;

namespace hv::platform::x11 {

// The XKB name of the key with Linux input scancode `scancode` ("AC01" for KEY_A, "RALT"
// for KEY_RIGHTALT); empty for a scancode without one here.
std::string_view xkb_key_name(ScanCode scancode);

// The keyboard state as a client sees it in a key event: modifiers and group, in the
// layout of a core event's state field.
using KeyState = unsigned int;

// What to press for one character: `modifiers` (their keys, in pressing order) held
// around `key`.
struct KeyStroke {
  KeyNumber key = 0;
  std::vector<KeyNumber> modifiers;
};

class XkbKeymap {
 public:
  // The core keyboard's map now; none when the server does not give it.
  static std::optional<XkbKeymap> read(Display* display);
  // The state of the core keyboard now; none when the server does not answer.
  static std::optional<KeyState> read_state(Display* display);

  // The key of that name (or of a name it is an alias of).
  std::optional<KeyNumber> key_named(std::string_view name) const;
  // The key's first symbol (0 when it has none).
  std::uint32_t first_symbol(KeyNumber key) const;
  // Key numbers that the map leaves without any symbol, highest first.
  std::vector<KeyNumber> empty_keys() const;

  // Whether `key` types `character` in `state`.
  bool types(KeyNumber key, KeyState state, char32_t character) const;
  // The key that types `character` in `state` with the fewest of Shift and AltGr added
  // (only those not in effect yet are pressed); `skip` keys are not used. None when no key
  // of the current group gives it.
  std::optional<KeyStroke> stroke_for(char32_t character, KeyState state,
                                      const std::vector<KeyNumber>& skip) const;

 private:
  struct Free {
    void operator()(_XkbDesc* desc) const;
  };
  explicit XkbKeymap(_XkbDesc* desc) : desc_(desc) {}
  std::unique_ptr<_XkbDesc, Free> desc_;
};

}  // namespace hv::platform::x11
