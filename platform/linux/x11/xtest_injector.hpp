#pragma once
// Synthetic input on an X display through the XTest extension. Characters that no key of
// the keyboard gives are typed through spare key numbers (keys the keymap leaves empty),
// bound to the character for the moment they are needed and emptied again when the
// injector goes.
#include <expected>
#include <memory>
#include <string>

#include "platform/input_injector.hpp"

namespace hv::platform::x11 {

// Opens its own connection to `display_name` (empty: $DISPLAY); fails when the display
// cannot be opened or has no XTest. The injector is meant for one thread.
std::expected<std::unique_ptr<InputInjector>, std::string> open_xtest_injector(
    const std::string& display_name = {});

// Opens a fresh injector on `display_name` at each call.
InjectorOpener xtest_injector_opener(std::string display_name = {});

}  // namespace hv::platform::x11
