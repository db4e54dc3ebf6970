/*
 * Implements tag checks and big-endian fields. Reads pass through ByteReader::bytes, which alone
 * moves the view forward, so its length check covers them all; fixed-width writes of two or more
 * bytes go through ByteWriter::number.
 */
#include "core/bytes.hpp"

#include <algorithm>

namespace hv::core {

// The size is compared first because std::equal would read past a shorter message.
bool starts_with_tag(ByteView message, MessageTag tag) {
  const ByteView t = tag.bytes();
  return message.size() >= t.size() && std::equal(t.begin(), t.end(), message.begin());
}

bool ByteReader::tag(MessageTag expected) {
  const ByteView got = bytes(expected.bytes().size());
  if (ok_ && !std::ranges::equal(got, expected.bytes())) ok_ = false;
  return ok_;
}

std::uint8_t ByteReader::u8() { return static_cast<std::uint8_t>(number(1)); }
std::uint16_t ByteReader::u16() { return static_cast<std::uint16_t>(number(2)); }
std::uint32_t ByteReader::u32() { return static_cast<std::uint32_t>(number(4)); }
std::uint64_t ByteReader::u64() { return number(8); }

// All or nothing: a request that is too long consumes no bytes.
ByteView ByteReader::bytes(std::size_t n) {
  if (!ok_ || n > data_.size()) {
    ok_ = false;
    return {};
  }
  const ByteView out = data_.first(n);
  data_ = data_.subspan(n);
  return out;
}

ByteView ByteReader::rest() { return bytes(ok_ ? data_.size() : 0); }

// The bytes 0x12 0x34 give 0x1234; a failed read loops over nothing and gives 0.
std::uint64_t ByteReader::number(std::size_t width) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes(width)) v = (v << 8) | b;
  return v;
}

// Out of line: inlined into a caller that appends a constant tag, the range insert trips
// a false -Wstringop-overflow in GCC 12.
ByteWriter& ByteWriter::bytes(ByteView b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

ByteWriter& ByteWriter::text(std::string_view s) {
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

ByteWriter& ByteWriter::number(std::uint64_t v, std::size_t width) {
  // Highest byte first: width 2 shifts by 8, then 0.
  for (std::size_t i = width; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

}  // namespace hv::core
