#pragma once
// HVM1 and HVK1: the operator's mouse and keyboard events as session link messages, the
// four tag bytes followed by the event's compact JSON. Positions are clamped to 0…1 and
// keyboard events sanitised on both sides.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "input_control/events.hpp"

namespace hv::input_control {

// One encoded input message.
using Frame = core::Bytes;

std::expected<Frame, std::string> encode_mouse_frame(const MouseEvent& event);
std::expected<Frame, std::string> encode_keyboard_frame(const KeyboardEvent& event);
std::expected<MouseEvent, std::string> decode_mouse_frame(core::ByteView frame);
std::expected<KeyboardEvent, std::string> decode_keyboard_frame(core::ByteView frame);

// Trimmed code of 1 to 32 bytes of A-Z, a-z, 0-9 and '_'; key cut to 8 characters; text
// cut to 32 characters and never empty.
std::optional<KeyboardEvent> sanitize_keyboard_event(const KeyboardEvent& event);
std::optional<std::string> sanitize_key_code(std::string_view code);

}  // namespace hv::input_control
