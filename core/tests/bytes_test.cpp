/*
 * Exercises a byte writer and a byte reader as a pair. A table of field widths, each with a value
 * and its hex form, drives both the round trip and the short-input test, through two helpers that
 * turn a width chosen at run time into the matching typed call. The remaining tests cover tags,
 * length-bounded views and the memory a writer is handed. Failure is checked as a state of the
 * reader: after a read that does not fit, later reads give zero or empty and ok() stays false.
 */
#include "core/bytes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/hex.hpp"

namespace hv::core {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

enum class Width { U8, U16, U32, U64 };

// The casts drop high bits silently, so a table value must fit its width: 0x1234 under U8 would be
// written as 34 and fail the round trip.
void write(ByteWriter& w, Width width, std::uint64_t v) {
  switch (width) {
    case Width::U8:
      w.u8(static_cast<std::uint8_t>(v));
      break;
    case Width::U16:
      w.u16(static_cast<std::uint16_t>(v));
      break;
    case Width::U32:
      w.u32(static_cast<std::uint32_t>(v));
      break;
    case Width::U64:
      w.u64(v);
      break;
  }
}

std::uint64_t read(ByteReader& r, Width width) {
  switch (width) {
    case Width::U8:
      return r.u8();
    case Width::U16:
      return r.u16();
    case Width::U32:
      return r.u32();
    case Width::U64:
      return r.u64();
  }
  // Reached only if width holds none of the four enumerators, since each case above returns.
  return 0;
}

struct WidthCase {
  const char* name;
  Width width;
  std::uint64_t value;
  // Two lower-case digits per byte, most significant byte first.
  const char* wire;  // hex
};
constexpr WidthCase kWidthCases[] = {
    {"u8 zero", Width::U8, 0, "00"},
    {"u8 max", Width::U8, 0xff, "ff"},
    {"u16", Width::U16, 0x1234, "1234"},
    {"u16 max", Width::U16, 0xffff, "ffff"},
    {"u32", Width::U32, 0x01020304, "01020304"},
    {"u32 high bit", Width::U32, 0x80000001, "80000001"},
    {"u64", Width::U64, 0x0102030405060708, "0102030405060708"},
    {"u64 max", Width::U64, 0xffffffffffffffff, "ffffffffffffffff"},
};

TEST(CoreBytes, EachWidthIsBigEndianAndRoundTrips) {
  for (const auto& c : kWidthCases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    write(w, c.width, c.value);
    // Kept in a named variable because the reader hands out views into these bytes and does not
    // own them.
    const Bytes wire = w.take();
    EXPECT_EQ(hex_encode(wire), c.wire);
    ByteReader r(wire);
    EXPECT_EQ(read(r, c.width), c.value);
    EXPECT_TRUE(r.ok());
    // Shows that the read consumed the full width; the value alone would not reveal a byte left
    // unread.
    EXPECT_TRUE(r.at_end());
  }
}

TEST(CoreBytes, ReadPastTheEndFailsAndStaysFailed) {
  for (const auto& c : kWidthCases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    write(w, c.width, c.value);
    Bytes wire = w.take();
    // Dropping the last byte and adding one in front keeps the length but leaves the field one
    // byte short: 12 34 becomes 7f 12, so the u16 finds one byte of two.
    wire.pop_back();
    wire.insert(wire.begin(), 0x7f);  // one byte that fits, read first
    ByteReader r(wire);
    EXPECT_EQ(r.u8(), 0x7f);
    // Zero is also a valid value, as in the "u8 zero" row, so a caller has to ask ok() to tell a
    // failure apart.
    EXPECT_EQ(read(r, c.width), 0u);
    EXPECT_FALSE(r.ok());
    // The bytes left over are not handed out after a failure.
    EXPECT_EQ(r.u8(), 0u);
    // Asking for no bytes would fit anywhere, yet it does not clear the failure.
    EXPECT_TRUE(r.bytes(0).empty());
    EXPECT_TRUE(r.rest().empty());
    EXPECT_FALSE(r.ok());
    // False even in the u8 rows, where 0x7f was the sole byte and has been consumed: a failed
    // reader does not count as finished.
    EXPECT_FALSE(r.at_end());
  }
}

TEST(CoreBytes, TagMustMatchExactly) {
  constexpr MessageTag kTag{"AB12"};
  struct Case {
    const char* name;
    std::string in;
    bool matches;
    std::string rest;
  } cases[] = {
      {"exact", "AB12", true, ""},
      {"followed by a body", "AB12{}", true, "{}"},
      {"other last byte", "AB13{}", false, ""},
      {"other case", "ab12", false, ""},
      {"three bytes", "AB1", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = bytes_of(c.in);
    // The free function only looks at the front of the input, while the reader's tag() also steps
    // over the four bytes, which is why "AB12{}" leaves "{}".
    EXPECT_EQ(starts_with_tag(in, kTag), c.matches);
    ByteReader r(in);
    EXPECT_EQ(r.tag(kTag), c.matches);
    EXPECT_EQ(r.ok(), c.matches);
    // After a mismatch the rest is empty although "AB13{}" still has unread bytes.
    EXPECT_EQ(as_text(r.rest()), c.rest);
  }
}

TEST(CoreBytes, BytesAndRestStayInBounds) {
  const Bytes data = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::size_t first;  // bytes(first), then rest()
    bool ok;
    Bytes taken;
    Bytes rest;
  } cases[] = {
      {"none", 0, true, {}, {1, 2, 3, 4, 5}},
      {"some", 2, true, {1, 2}, {3, 4, 5}},
      {"all", 5, true, {1, 2, 3, 4, 5}, {}},
      {"one too many", 6, false, {}, {}},
      {"huge", static_cast<std::size_t>(-1), false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(data);
    const ByteView taken = r.bytes(c.first);
    EXPECT_EQ(Bytes(taken.begin(), taken.end()), c.taken);
    const ByteView rest = r.rest();
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), c.rest);
    // The "all" and "one too many" rows both end with an empty rest; ok() is what separates them.
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.at_end(), c.ok) << "rest() reads to the end";
    // Pointers are compared only for a non-empty view, as an empty one need not point into data.
    if (c.ok && !taken.empty()) {
      EXPECT_EQ(taken.data(), data.data()) << "a view, not a copy";
    }
  }
}

TEST(CoreBytes, WriterOverGivenStorageReplacesItsBytesAndKeepsItsMemory) {
  // 100 bytes leave ample room for the three written below, so no reallocation can move the buffer
  // and the address stays comparable.
  Bytes storage(100, 0xee);
  const auto* memory = storage.data();
  Bytes out = ByteWriter(std::move(storage)).u8(1).u16(0x0203).take();
  EXPECT_EQ(out, (Bytes{1, 2, 3})) << "nothing of the old bytes is left";
  EXPECT_EQ(out.data(), memory) << "written where the storage was";
  // Storage without bytes of its own works too; the writer grows it.
  EXPECT_EQ(ByteWriter(Bytes{}).u8(9).take(), Bytes{9});
}

TEST(CoreBytes, WriterAppendsFieldsInOrder) {
  // The 64 is not counted as content: size() is 23 after the chain below.
  ByteWriter w(64);
  w.tag(MessageTag{"XY01"}).u8(7).u16(0x0102).u32(3).u64(4).bytes(Bytes{0xaa, 0xbb}).text("ok");
  EXPECT_EQ(w.size(), 4u + 1 + 2 + 4 + 8 + 2 + 2);
  const Bytes out = w.take();
  EXPECT_EQ(hex_encode(out),
            "58593031"
            "07"
            "0102"
            "00000003"
            "0000000000000004"
            "aabb"
            "6f6b");
  EXPECT_EQ(w.size(), 0u) << "take() empties the writer";

  // Fields carry neither name nor length on the wire, so they must be read in the order and widths
  // they were written; even bytes(2) needs its length from the caller.
  ByteReader r(out);
  r.tag(MessageTag{"XY01"});
  EXPECT_EQ(r.u8(), 7u);
  EXPECT_EQ(r.u16(), 0x0102u);
  EXPECT_EQ(r.u32(), 3u);
  EXPECT_EQ(r.u64(), 4u);
  EXPECT_EQ(hex_encode(r.bytes(2)), "aabb");
  EXPECT_EQ(as_text(r.rest()), "ok");
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace hv::core
