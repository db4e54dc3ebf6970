#pragma once
// The screen of an X display: monitors from XRandR; the fast capture of any area of the
// root window through one MIT-SHM segment of its size, reading only what the Damage
// extension reports as drawn (the whole area each time without it); the slow capture with
// XGetImage; the cursor from XFixes, its shape read again only after it changed. Each
// connection is used by one thread.
#include <expected>
#include <memory>
#include <string>

#include "platform/screen.hpp"

namespace hv::platform::x11 {

// `display_name` empty: the DISPLAY environment variable.
std::expected<std::unique_ptr<Screen>, std::string> open_x_screen(const std::string& display_name);

// Opens a fresh connection to `display_name` at each call.
ScreenOpener x_screen_opener(std::string display_name = {});

}  // namespace hv::platform::x11
