#pragma once
// Synthetic input on an X display through the XTest extension. Keys are found on the
// server's current XKB keymap, so its layout, group and modifiers make the characters.
// Characters are typed through the layout's own key for them, with the Shift or AltGr
// that their level needs; those that no key gives go through spare key numbers (keys the
// keymap leaves empty), bound to the character for the moment they are needed and emptied
// again when the injector goes.
#include <expected>
#include <memory>
#include <string>

#include "platform/input_injector.hpp"

namespace hv::platform::x11 {

// Opens its own connection to `display_name` (empty: $DISPLAY); fails when the display
// cannot be opened or has no XTest or XKB. The injector is meant for one thread.
std::expected<std::unique_ptr<InputInjector>, std::string> open_xtest_injector(
    const std::string& display_name = {});

// Opens a fresh injector on `display_name` at each call.
InjectorOpener xtest_injector_opener(std::string display_name = {});

}  // namespace hv::platform::x11
