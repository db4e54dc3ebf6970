#pragma once
// Bytes on the wire: the byte buffer and view types, four-byte message tags, and the one
// reader and writer of big-endian fields that every binary codec uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The characters of `bytes`, unchanged.
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The four ASCII bytes at the start of a message that say what it is ("HVF2").
// Made only from a four-letter literal, at compile time; the catalogue is
// core/message_tags.hpp.
class MessageTag {
 public:
  explicit consteval MessageTag(const char (&text)[5])
      : bytes_{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
               static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])} {}

  constexpr ByteView bytes() const { return bytes_; }
  bool operator==(const MessageTag&) const = default;

 private:
  std::array<std::uint8_t, 4> bytes_;
};

// Whether `message` begins with `tag`; what follows is not looked at.
bool starts_with_tag(ByteView message, MessageTag tag);

// Reads fields one after another from the front of a byte view. A read that does not fit
// in what is left, or a tag that differs from the expected one, puts the reader in a
// failed state: that read and every later one give zero or an empty view, and ok()
// stays false. A decoder reads all its fields and checks ok() once.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  // Four bytes that must be `expected`; returns ok().
  bool tag(MessageTag expected);
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  // The next `n` bytes, as a view into the reader's data.
  ByteView bytes(std::size_t n);
  // Everything not read yet (empty in the failed state); the reader is then at its end.
  ByteView rest();

  bool ok() const { return ok_; }
  // Whether every byte has been read; false in the failed state.
  bool at_end() const { return ok_ && data_.empty(); }

 private:
  // Unsigned big-endian integer of `width` bytes.
  std::uint64_t number(std::size_t width);

  ByteView data_;
  bool ok_ = true;
};

// Appends fields to a growing buffer.
class ByteWriter {
 public:
  ByteWriter() = default;
  // Reserves room for `capacity` bytes.
  explicit ByteWriter(std::size_t capacity) { out_.reserve(capacity); }
  // Writes into `storage` after emptying it; its capacity is kept, so that a caller who
  // hands the same buffer in again and again allocates only while it grows.
  explicit ByteWriter(Bytes storage) : out_(std::move(storage)) { out_.clear(); }

  ByteWriter& tag(MessageTag tag) { return bytes(tag.bytes()); }
  ByteWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return number(v, 2); }
  ByteWriter& u32(std::uint32_t v) { return number(v, 4); }
  ByteWriter& u64(std::uint64_t v) { return number(v, 8); }
  ByteWriter& bytes(ByteView b);
  ByteWriter& text(std::string_view s);

  std::size_t size() const { return out_.size(); }
  // The bytes written; the writer is left empty.
  Bytes take() { return std::exchange(out_, {}); }

 private:
  ByteWriter& number(std::uint64_t v, std::size_t width);

  Bytes out_;
};

}  // namespace hv::core
