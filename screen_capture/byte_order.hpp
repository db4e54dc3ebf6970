/*
 * Converts integers of a given byte count to and from message bytes, and tests a message's leading
 * magic. The integer helpers take bare pointers, so the caller makes sure that many bytes are
 * there.
 */
#pragma once
// Big-endian reading and writing of the stream messages' integer fields.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hv::screen_capture::detail {

inline void put_be(std::uint8_t* out, std::uint64_t v, int bytes) {
  // Fills from the last byte backwards; higher bytes of v that do not fit are dropped.
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

inline std::uint64_t get_be(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

inline bool starts_with_magic(std::span<const std::uint8_t> msg, std::string_view magic) {
  if (msg.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (msg[i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

}  // namespace hv::screen_capture::detail
