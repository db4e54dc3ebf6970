#pragma once
// Which physical key of the host's keyboard a key of the operator's keyboard names: the
// W3C UI Events `code` ("KeyA", "ShiftRight", "Numpad5") to the key's scancode, its place
// on the keyboard. What the key types is left to the host's own layout, as with a local
// keyboard.
#include <optional>
#include <string_view>

#include "platform/input_injector.hpp"

namespace hv::input_control {

// The scancode of `code` (compared whole and case-sensitively); none when the code is not
// in the table.
std::optional<platform::ScanCode> scancode_for_code(std::string_view code);

}  // namespace hv::input_control
