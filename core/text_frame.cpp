/*
 * Writes a tag and a text as one message, and reads such text back as a view that owns no bytes.
 */
#include "core/text_frame.hpp"

namespace hv::core {

Bytes encode_text_frame(MessageTag tag, std::string_view body) {
  return ByteWriter(4 + body.size()).tag(tag).text(body).take();
}

std::optional<std::string_view> text_frame_body(ByteView message, MessageTag tag) {
  ByteReader r(message);
  if (!r.tag(tag)) return std::nullopt;
  return as_text(r.rest());
}

}  // namespace hv::core
