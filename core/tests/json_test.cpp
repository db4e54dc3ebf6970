/*
 * Tests the JSON layer: parsing, typed reading, field tables that map structs to objects, and
 * writing. Documents mostly go in as text and come out as records, numbers or an exact error
 * message, so changing a message's wording breaks these tests. The sample structs each have a
 * constexpr field table, and small read_json and to_json overloads connect the struct type to its
 * table. Later tests pin the limits on number range, nesting depth and element count, and the
 * exact output of the writer.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hv::core {
namespace {

// Covers the kinds of field a table can hold: required (seq, name), optional (flag) and defaulted
// (count). The initial 7 makes an absent count recognisable.
struct Sample {
  std::uint64_t seq = 0;
  std::string name;
  std::optional<bool> flag;
  std::uint32_t count = 7;
};

// Table order is also the order of array elements and of written members. An optional field may be
// absent or null, while a defaulted one may be absent but refuses null.
constexpr JsonFields kSampleFields{field("seq", &Sample::seq), field("name", &Sample::name),
                                   field("flag", &Sample::flag),
                                   defaulted_field("count", &Sample::count)};

// The overload is chosen by the type of out. The name passed here is what the message shows after
// "expected" when the value is not an object.
JsonResult<void> read_json(const JsonValue& v, Sample& out) {
  return kSampleFields.read(v, out, "struct Sample");
}

// Unknown members such as "extra" are skipped, but a repeated known one is refused. Integers are
// judged by how they are written: 1.0 and 1e3 are whole numbers, yet count as floating point. The
// u64 limit is met exactly by 18446744073709551615; one more is refused, with its digits quoted
// unrounded.
TEST(CoreJson, RecordReadingRules) {
  struct Case {
    const char* doc;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"seq":1,"name":"a"})", nullptr},
      {R"({"seq":1,"name":"a","flag":null,"extra":[1,{"x":2}]})", nullptr},
      {R"( {"seq":18446744073709551615,"name":""} )", nullptr},
      {R"({"name":"a"})", "missing field `seq`"},
      {R"({"seq":1,"seq":2,"name":"a"})", "duplicate field `seq`"},
      {R"({"seq":1,"name":"a","count":null})", "invalid type: null, expected u32"},
      {R"({"seq":1.0,"name":"a"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"seq":1e3,"name":"a"})", "invalid type: floating point `1e3`, expected u64"},
      {R"({"seq":-1,"name":"a"})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq":"5","name":"a"})", "invalid type: string \"5\", expected u64"},
      {R"({"seq":18446744073709551616,"name":"a"})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"seq":1,"name":null})", "invalid type: null, expected a string"},
      {R"({"seq":1,"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([1,"a"])", "invalid type: sequence, expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parse_record<Sample>(c.doc);
    if (c.error) {
      // An assertion that stops the test, because error() may not be called on a result that holds
      // a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    }
  }
}

// The same record read by a reader that also takes the array form.
struct Listed : Sample {};
// Listed inherits the members of Sample, so the same table fits; being a distinct type is what
// gives it its own reading rule.
JsonResult<void> read_json(const JsonValue& v, Listed& out) {
  return kSampleFields.read(v, out, "struct Sample", JsonShape::ObjectOrArray);
}

// Two of the four fields are required, so arrays of two to four values are accepted. Shorter and
// longer ones get different messages, and the short form names the full table length of 4 although
// 2 would do.
TEST(CoreJson, RecordsAlsoReadFromArraysInFieldOrder) {
  struct Case {
    const char* doc;
    const char* error;  // nullptr: accepted
    // Compared for accepted documents only; the refused rows carry a 0 that is not looked at.
    std::uint32_t count;
  } cases[] = {
      {R"([1,"a",true,9])", nullptr, 9},
      {R"([1,"a"])", nullptr, 7},  // missing trailing values take their defaults
      {R"([1,"a",null])", nullptr, 7},
      {R"({"seq":1,"name":"a","count":3})", nullptr, 3},
      {R"([1])", "invalid length 1, expected struct Sample with 4 elements", 0},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements", 0},
      {R"([1,"a",true,9,0])", "invalid length 5, expected 4 elements in sequence", 0},
      {R"(["1","a"])", "invalid type: string \"1\", expected u64", 0},
      {R"("x")", "invalid type: string \"x\", expected struct Sample", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parse_record<Listed>(c.doc);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->seq, 1u);
      EXPECT_EQ(r->count, c.count);
    }
  }
}

// A field table writes every member in table order, each in its JSON form, and reads
// back what it wrote; a refused document leaves the record as it was.
struct Mixed {
  std::uint8_t small = 0;
  // Wider than 64 bits, so it shows that large integers do not pass through a double on the way.
  uint128 big = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<Sample> samples;
  std::int32_t doubled = 0;
};

// Stores twice the member, so 21 is written as 42. The product must fit in 32 bits.
JsonValue write_doubled(const std::int32_t& v) { return JsonValue::number(v * 2); }
// Undoes write_doubled, 42 giving 21. The division truncates, so an odd 43 would also give 21 and
// be written back as 42. On an error out is left alone.
JsonResult<void> read_doubled(const JsonValue& v, std::int32_t& out) {
  auto r = json_int<std::int32_t>(v);
  if (!r) return std::unexpected(r.error());
  out = *r / 2;
  return {};
}

// Gives the elements of Mixed::samples their object form.
JsonValue to_json(const Sample& s) { return kSampleFields.write(s); }

constexpr JsonFields kMixedFields{
    field("small", &Mixed::small),
    field("big", &Mixed::big),
    field("ratio", &Mixed::ratio),
    field("note", &Mixed::note),
    field("samples", &Mixed::samples),
    field("doubled", &Mixed::doubled).read_by(read_doubled).written_by(write_doubled)};

TEST(CoreJson, FieldTablesWriteWhatTheyRead) {
  Mixed m;
  m.small = 200;
  // All 128 bits set, the largest value the type can hold.
  m.big = ~static_cast<uint128>(0);
  // A whole double is written as 2.0, which keeps it recognisable as floating point.
  m.ratio = 2;
  m.samples = {Sample{1, "a", true, 7}, Sample{2, "b", std::nullopt, 0}};
  m.doubled = 21;
  const std::string golden =
      R"({"small":200,"big":340282366920938463463374607431768211455,"ratio":2.0,"note":null,)"
      R"("samples":[{"seq":1,"name":"a","flag":true,"count":7},)"
      R"({"seq":2,"name":"b","flag":null,"count":0}],"doubled":42})";
  EXPECT_EQ(write_json(kMixedFields.write(m)), golden);

  auto v = parse_json(golden);
  ASSERT_TRUE(v.has_value());
  Mixed back;
  ASSERT_TRUE(kMixedFields.read(*v, back, "struct Mixed").has_value());
  // Mixed has no equality operator, so the two records are compared through their written text.
  EXPECT_EQ(write_json(kMixedFields.write(back)), golden);

  // The bad value sits in the last field of the table, after valid ones. Had reading filled the
  // record field by field, back.small would already be 1; it must still be 200. The absent note is
  // no error, as it is optional.
  auto refused = parse_json(R"({"small":1,"big":1,"ratio":1,"samples":[],"doubled":"x"})");
  ASSERT_TRUE(refused.has_value());
  auto r = kMixedFields.read(*refused, back, "struct Mixed");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "invalid type: string \"x\", expected i32");
  EXPECT_EQ(back.small, 200);
}

TEST(CoreJson, DocumentLevelRefusals) {
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal and so keeps embedded NUL bytes. As a plain C
  // string "123\0" would end at the NUL and be tested as the valid document 123.
  const std::string_view bad[] = {
      ""sv, "{"sv, "{} x"sv, "[1,]"sv, "01"sv, "{\"a\":1,}"sv, "\"\xff\""sv, "nul"sv, "{\"a\" 1}"sv,
      "[1] [2]"sv, "NaN"sv, "\"a\x01\""sv, "\xEF\xBB\xBF{}"sv,
      // A NUL byte outside a string is no white space: nothing may follow the value.
      "123\0"sv, "{\"a\":1}\0garbage"sv, "[1]\0\xff\xfe"sv, "\0"sv, " \0 1"sv, "{\"a\":\"\0\"}"sv};
  for (std::string_view doc : bad) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(parse_json(doc).has_value());
  }
  EXPECT_TRUE(parse_json(" \n\t{}\r\n ").has_value());
  EXPECT_EQ(
      parse_json("[1]\n \0x"sv).error().text,
      "parse error at line 2, column 2: syntax error while parsing value - NUL byte outside a "
      "string");
}

// Pins how "-0" is treated by each reader: json_int takes it as 0 for signed and unsigned types,
// json_u128 refuses it, and descriptions call it floating point.
TEST(CoreJson, SignedZeroIsZeroUpTo64Bits) {
  auto zero = parse_json("-0");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(json_int<std::uint64_t>(*zero).value(), 0u);
  EXPECT_EQ(json_int<std::int32_t>(*zero).value(), 0);
  EXPECT_EQ(json_int<std::uint8_t>(*zero).value(), 0u);
  EXPECT_FALSE(json_u128(*zero).has_value());
  EXPECT_EQ(json_describe(*zero), "floating point `-0`");
  // This comparison holds for either sign of zero, so it does not pin the sign.
  EXPECT_EQ(json_f64(*zero).value(), 0.0);
  auto minus_one = parse_json("-1");
  ASSERT_TRUE(minus_one.has_value());
  EXPECT_EQ(json_int<std::int32_t>(*minus_one).value(), -1);
  // Records whose integers carry no sign refuse it on zero too.
  std::uint64_t out = 7;
  EXPECT_EQ(read_json_digits(*zero, out).error().text, "invalid value: integer `-0`, expected u64");
  // A refused read leaves the earlier 7 in place.
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(read_json_digits(*minus_one, out).error().text,
            "invalid value: integer `-1`, expected u64");
  ASSERT_TRUE(read_json_digits(*parse_json("0"), out).has_value());
  EXPECT_EQ(out, 0u);
}

// Numbers are written with the fewest digits that still read back to the same value of their own
// type. A third therefore needs 16 digits as a double but 8 as a float.
TEST(CoreJson, FloatsShortestForm) {
  struct Case {
    double in;
    const char* f64;
    const char* f32;
  } cases[] = {
      {1.0, "1.0", "1.0"},
      {0.25, "0.25", "0.25"},
      {0.1, "0.1", "0.1"},
      {1e-7, "1e-7", "1e-7"},
      {1e21, "1e21", "1e21"},
      {-3.5, "-3.5", "-3.5"},
      {1.0 / 3.0, "0.3333333333333333", "0.33333334"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f64);
    EXPECT_EQ(JsonValue::number(c.in).text(), c.f64);
    // The cast picks the float form. A float widened to double first would show its rounding
    // error, with 0.1 no longer written as 0.1.
    EXPECT_EQ(JsonValue::number(static_cast<float>(c.in)).text(), c.f32);
  }
  // JSON has no notation for infinity, so null is written in its place.
  EXPECT_TRUE(JsonValue::number(std::numeric_limits<float>::infinity()).is_null());

  // Values beyond the float range clamp to the largest float instead of becoming infinite, with
  // their sign kept. That covers 1e300, which fits a double; 1e400 does not and is already refused
  // by the parser.
  struct Read {
    const char* doc;
    float value;
  } reads[] = {{"1", 1.0f},
               {"0.1", 0.1f},
               {"-2.5e1", -25.0f},
               {"1e300", std::numeric_limits<float>::max()},
               {"-1e39", -std::numeric_limits<float>::max()},
               {"1e-400", 0.0f},
               {"-0.0000001e-399", -0.0f}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.doc);
    const float got = json_f32(parse_json(r.doc).value()).value();
    EXPECT_EQ(got, r.value);
    // Needed because 0.0 and -0.0 compare equal, so the check above would miss a lost sign.
    EXPECT_EQ(std::signbit(got), std::signbit(r.value));
  }
  EXPECT_FALSE(parse_json("1e400").has_value());

  // Below the smallest double the nearest one is zero, with the written sign.
  struct Underflow {
    const char* doc;
    double value;
  } underflows[] = {{"1e-400", 0.0},       {"-1e-400", -0.0},
                    {"0.00001e-320", 0.0}, {"123e-99999999999999999999", 0.0},
                    {"4e-324", 4e-324},    {"-2e-324", -0.0}};
  // The smallest double is about 4.94e-324, and the nearest value wins: 4e-324 rounds up to it,
  // while -2e-324 lies under half of it and becomes -0.0. The row with the twenty-digit exponent
  // checks that an exponent too big for a 64-bit integer is still read as very small.
  for (const auto& u : underflows) {
    SCOPED_TRACE(u.doc);
    const double got = json_f64(parse_json(u.doc).value()).value();
    EXPECT_EQ(got, u.value);
    EXPECT_EQ(std::signbit(got), std::signbit(u.value));
  }
  EXPECT_FALSE(json_f32(parse_json("\"1\"").value()).has_value());
}

// The result is the position in names, so reordering the list changes what callers get. Matching
// is case-sensitive, and the message lists the names in their given order.
TEST(CoreJson, VariantNames) {
  constexpr std::string_view names[] = {"p720", "p1080", "automatic"};
  EXPECT_EQ(json_variant(JsonValue::string("p1080"), names).value(), 1u);
  EXPECT_EQ(json_variant(JsonValue::string("P1080"), names).error().text,
            "unknown variant `P1080`, expected one of `p720`, `p1080`, `automatic`");
  EXPECT_EQ(json_variant(JsonValue::number(1), names).error().text,
            "invalid type: integer `1`, expected variant identifier");
}

TEST(CoreJson, DepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  // 127 levels are the most that is accepted; this is one more.
  auto r = parse_json(nested(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "recursion limit exceeded");
  // Far beyond the limit, the answer must still be an error and not an exhausted stack.
  EXPECT_FALSE(parse_json(nested(100000)).has_value());
}

TEST(CoreJson, ElementCountLimit) {
  // Builds an array of that many zeros: flat(3) is [0,0,0]. The first is fixed, so flat(0) would
  // hold one as well.
  auto flat = [](std::size_t values) {
    std::string doc = "[0";
    for (std::size_t i = 1; i < values; ++i) doc += ",0";
    return doc + "]";
  };
  EXPECT_TRUE(parse_json(flat(kJsonMaxElements - 1)).has_value());  // and the array itself
  // The array counts as a value of its own, so this many zeros make one value too many.
  auto r = parse_json(flat(kJsonMaxElements));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "too many values");
}

// Being out of range is no parse error: 2^128 and -1 parse, and only the conversion refuses them.
// Accepted values must be written back with identical digits.
TEST(CoreJson, UnsignedUpTo128Bits) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"340282366920938463463374607431768211455", true},
      {"340282366920938463463374607431768211456", false},
      {"0", true},
      {"-1", false},
      {"1.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value());
    auto n = json_u128(*v);
    EXPECT_EQ(n.has_value(), c.ok);
    if (n) {
      EXPECT_EQ(JsonValue::number(*n).text(), c.text);
    }
  }
}

TEST(CoreJson, WritingLayoutsAndKeyOrder) {
  JsonValue inner = JsonValue::array();
  // Quote, line break and the 0x01 control byte need escapes, while the slash and the non-ASCII
  // letter are written as they are.
  inner.push(JsonValue::number(1)).push(JsonValue::string("x\"\n\x01/ü"));
  JsonValue doc = JsonValue::object();
  // Members keep the order in which they were set, unless sorting is requested at writing time.
  doc.set("zeta", JsonValue::boolean(true))
      .set("alpha", std::move(inner))
      .set("empty", JsonValue::object())
      .set("none", JsonValue::array())
      .set("pi", JsonValue::number(2.5))
      .set("whole", JsonValue::number(3.0))
      .set("neg", JsonValue::number(-4));

  EXPECT_EQ(
      write_json(doc),
      R"({"zeta":true,"alpha":[1,"x\"\n\u0001/ü"],"empty":{},"none":[],"pi":2.5,"whole":3.0,"neg":-4})");
  EXPECT_EQ(
      write_json(doc, JsonLayout::Compact, JsonKeyOrder::Sorted),
      R"({"alpha":[1,"x\"\n\u0001/ü"],"empty":{},"neg":-4,"none":[],"pi":2.5,"whole":3.0,"zeta":true})");
  // Empty objects and arrays stay on one line even in the indented layout.
  EXPECT_EQ(
      write_json(doc, JsonLayout::Pretty),
      "{\n  \"zeta\": true,\n  \"alpha\": [\n    1,\n    \"x\\\"\\n\\u0001/ü\"\n  ],\n"
      "  \"empty\": {},\n  \"none\": [],\n  \"pi\": 2.5,\n  \"whole\": 3.0,\n  \"neg\": -4\n}");
}

TEST(CoreJson, WrittenDocumentsReadBack) {
  JsonValue doc = JsonValue::object();
  // The explicit length of 4 keeps the NUL inside the string. It has to be written as an escape,
  // since the parser refuses a raw NUL there.
  doc.set("s", JsonValue::string(std::string("a\0b\x7f", 4)))
      .set("big", JsonValue::number(~static_cast<uint128>(0)))
      .set("f", JsonValue::number(0.1));
  auto back = parse_json(write_json(doc));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, doc);
}

}  // namespace
}  // namespace hv::core
