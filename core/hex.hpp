#pragma once
// Binary values as text: hexadecimal (lower case out, either case in) and Base64.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::core {

std::string hex_encode(std::span<const std::uint8_t> bytes);
// nullopt for an odd length or a character that is no hex digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// As `hex_decode`, with a text that names the fault: "Odd number of digits", or
// "Invalid character 'x' at position N" (N the zero-based byte index).
std::expected<std::vector<std::uint8_t>, std::string> hex_decode_explained(std::string_view text);
// Decodes into exactly out.size() bytes; false when the text is not that long or not hex.
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace hv::core
