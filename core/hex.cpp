/*
 * Turns bytes into lower-case hexadecimal or padded Base64 text, and hexadecimal text back into
 * bytes. One strict routine decodes into a buffer of the caller; the allocating decoder sizes a
 * vector and hands it to that routine. The explaining decoder searches for the fault itself first,
 * so that it can name it, and decodes only faultless text.
 */
#include "core/hex.hpp"

namespace hv::core {

namespace {
// Gives -1 for other characters, so callers test the sign; 'c' gives 2 + 10 = 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    // Bytes decoded before a bad digit stay in `out`, so its contents count only after true.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!hex_decode_into(text, out)) return std::nullopt;
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode_explained(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) >= 0) continue;
    // Show the whole UTF-8 sequence that starts here, not a lone byte of it.
    std::size_t len = 1;
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    std::string shown(text.substr(i, len));
    return std::unexpected("Invalid character '" + shown + "' at position " + std::to_string(i));
  }
  // Even length and digits throughout were just checked, so the optional holds a value.
  return *hex_decode(text);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Missing bytes count as zero bits; a single last byte gives two characters and "==".
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += left > 1 ? kAlphabet[group >> 6 & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace hv::core
