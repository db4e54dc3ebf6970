#pragma once
// Which key of the host's keyboard a physical key of the operator's keyboard names: the
// W3C UI Events `code` ("KeyA", "ShiftRight", "Numpad5") to X key symbols. The symbol is
// the key's unshifted one, so the host's own layout and the operator's modifier keys
// decide the character, as with a local keyboard.
#include <string_view>
#include <vector>

#include "platform/input_injector.hpp"

namespace hv::input_control {

// The symbols for `code` (compared whole and case-sensitively), best first: a right-hand
// modifier falls back to its left-hand twin, AltRight to AltGr and then Alt, NumpadEnter
// to Enter, for host keymaps without the first. Empty when the code is not in the table.
std::vector<platform::KeySymbol> key_symbols_for_code(std::string_view code);

}  // namespace hv::input_control
