#pragma once
// Session link messages whose body is text: the four-byte tag, then the body (a compact
// JSON document for every such message). Shared by the stream, monitor, permission,
// input and candidate messages.
#include <optional>
#include <string_view>

#include "core/bytes.hpp"

namespace hv::core {

Bytes encode_text_frame(MessageTag tag, std::string_view body);
// The body after `tag`, or nothing when the message does not start with it. The body
// may be empty.
std::optional<std::string_view> text_frame_body(ByteView message, MessageTag tag);

}  // namespace hv::core
