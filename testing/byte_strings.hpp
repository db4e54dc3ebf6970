#pragma once
// Byte strings and texts written in tests: the characters of a text, hex digits, a piece
// repeated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.hpp"

namespace hv::testing {

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Hex digits that the test knows to be well formed.
inline std::vector<std::uint8_t> hex_bytes(std::string_view s) { return *core::hex_decode(s); }

inline std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace hv::testing
