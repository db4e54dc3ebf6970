#pragma once
// The screen of an X display: monitors from XRandR, the fast capture through one MIT-SHM
// segment per monitor size (kept and reused), the slow capture with XGetImage and the
// cursor from XFixes. Each connection is used by one thread.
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
