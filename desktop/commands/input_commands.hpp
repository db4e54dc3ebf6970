#pragma once
// The operator's input commands: each checks that the open session lets the operator
// control that input and queues the event for the input sender; it never waits for the
// network.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/state/app_handle.hpp"
#include "input_control/events.hpp"

namespace hv::desktop {

inline constexpr std::string_view kMouseControlOff = "Bu izin oturumda kapalı.";
inline constexpr std::string_view kKeyboardControlOff = "Klavye kontrolü bu oturumda kapalı.";

std::expected<void, std::string> send_mouse_event(const AppHandle& app,
                                                  input_control::MouseEvent event);
std::expected<void, std::string> send_keyboard_event(const AppHandle& app,
                                                     input_control::KeyboardEvent event);

}  // namespace hv::desktop
