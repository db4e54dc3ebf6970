/*
 * Stamps version and variant bits over 16 random bytes, and converts such bytes to hyphenated text
 * and back.
 */
#include "core/uuid.hpp"

#include "core/hex.hpp"

namespace hv::core {

Uuid new_uuid_v4(RandomSource& random) {
  Uuid id{};
  random.fill(id);
  // The low four bits stay random and the high four become 4, so 0xAB turns into 0x4B.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string format_uuid(const Uuid& id) {
  std::string h = hex_encode(id);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  std::string digits;
  for (char c : text)
    if (c != '-') digits.push_back(c);
  Uuid id{};
  // A hyphen in any other place leaves fewer than 32 digits and is refused here.
  if (digits.size() != 32 || !hex_decode_into(digits, id)) return std::nullopt;
  return id;
}

std::string new_uuid_text(RandomSource& random) { return format_uuid(new_uuid_v4(random)); }

}  // namespace hv::core
