#include "core/text_frame.hpp"

#include <cstring>

namespace hv::core {

std::vector<std::uint8_t> encode_text_frame(const char (&magic)[5], std::string_view body) {
  std::vector<std::uint8_t> out(4 + body.size());
  std::memcpy(out.data(), magic, 4);
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

std::optional<std::string_view> text_frame_body(std::span<const std::uint8_t> message,
                                                const char (&magic)[5]) {
  if (message.size() < 4 || std::memcmp(message.data(), magic, 4) != 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(message.data()) + 4, message.size() - 4);
}

}  // namespace hv::core
