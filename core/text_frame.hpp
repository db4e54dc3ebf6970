#pragma once
// Session link messages whose body is text: four ASCII magic bytes, then the body (a
// compact JSON document for every such message). Shared by the stream, monitor,
// permission and input messages.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hv::core {

std::vector<std::uint8_t> encode_text_frame(const char (&magic)[5], std::string_view body);
// The body after `magic`, or nothing when the message does not start with it. The body
// may be empty.
std::optional<std::string_view> text_frame_body(std::span<const std::uint8_t> message,
                                                const char (&magic)[5]);

}  // namespace hv::core
