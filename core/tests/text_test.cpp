/*
 * Exercises the text helpers for hex, base64, UTF-8 and UUIDs, plus the rounding of durations to
 * milliseconds, mostly through tables of literal inputs and results. The tests share no state and
 * can run in any order. Many UTF-8 rows place a limit or a broken byte inside a multi-byte
 * character, because that is where counting bytes and counting characters give different answers.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/clock.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace hv::core {
namespace {

TEST(CoreHex, EncodeLowerDecodeEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00ab7fff");
  EXPECT_EQ(hex_decode("00AB7FfF"), bytes);
  // Covers odd lengths, non-digits in either place, and spaces, which are not skipped at the start
  // or the end.
  for (const char* bad : {"0", "0g", "zz", " 00", "00 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hex_decode(bad).has_value());
  }
  std::uint8_t two[2];
  // The text must fill the buffer exactly: "abcdef" is three bytes for a buffer of two and is
  // refused, while "abcd" fits.
  EXPECT_FALSE(hex_decode_into("abcdef", two));
  EXPECT_TRUE(hex_decode_into("abcd", two));
}

TEST(CoreHex, ExplainedFaults) {
  // Positions count from 0. The last row is four bytes long, so its length is even, and the error
  // shows the whole two-byte character rather than its first byte. Its literal is split because
  // the following "a" would otherwise be read as part of the hex escape.
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"00aB", nullptr},
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"zzzz", "Invalid character 'z' at position 0"},
      {"0\xc3\xa7"
       "a",
       "Invalid character '\xc3\xa7' at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hex_decode_explained(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      // Every row that decodes is compared with these same two bytes, so a new one must spell them
      // as well.
      EXPECT_EQ(*r, (std::vector<std::uint8_t>{0x00, 0xab}));
    }
  }
}

TEST(CoreBase64, EncodesTheRfcVectorsAndEveryByte) {
  // The lengths run from 0 to 6, so each padding case appears: two signs for one byte left over,
  // one sign for two, none for a full group of three.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    const auto* p = reinterpret_cast<const std::uint8_t*>(plain.data());
    EXPECT_EQ(base64_encode(std::span(p, plain.size())), encoded);
  }
  // The two last letters of the alphabet and the top bits of every position.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf, 0xff, 0xd8};
  EXPECT_EQ(base64_encode(high), "+/+//9g=");
}

TEST(CoreUtf8, CountTakeCut) {
  const std::string s = "aç😀ğ";  // 1 + 2 + 4 + 2 bytes
  EXPECT_EQ(utf8_count(s), 4u);
  EXPECT_EQ(utf8_take(s, 2), "aç");
  EXPECT_EQ(utf8_take(s, 10), s);
  EXPECT_EQ(utf8_scalars(s), (std::u32string{U'a', U'ç', U'\U0001F600', U'ğ'}));
  // The stray byte keeps its own value, 0x80, and is not turned into U+FFFD as utf8_lossy would
  // do.
  EXPECT_EQ(utf8_scalars("a\x80"), (std::u32string{U'a', U'\x80'}));  // a stray byte
  // The limit is in bytes, but a character is never split. The emoji takes up bytes 4 to 7, so a
  // limit of 6 falls back to the 3 bytes of "aç", and 7 is the first that includes it.
  struct Case {
    std::size_t bytes;
    const char* expect;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "aç"}, {6, "aç"}, {7, "aç😀"}, {9, "aç😀ğ"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_cut_bytes(s, c.bytes), c.expect);
  }
}

TEST(CoreUtf8, TrimAndControls) {
  // Trimming goes beyond ASCII: the ideographic space and the no-break space are removed at the
  // ends, while the space between the letters stays.
  EXPECT_EQ(utf8_trim("\u3000 \t a b\u00a0\n"), "a b");
  EXPECT_EQ(utf8_trim("\u2003"), "");
  EXPECT_EQ(utf8_trim("x"), "x");
  // DEL and U+0085 count as controls. U+200B is invisible too, but it is a format character and
  // stays.
  EXPECT_EQ(utf8_remove_controls("a\tb\x7f\u0085c\u200bd"), "abc\u200bd");
  EXPECT_TRUE(utf8_valid("aç😀"));
  // In order: an overlong form of U+0000, the surrogate U+D800, a value past U+10FFFF, a sequence
  // cut short, and a lone trail byte.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(utf8_valid(bad));
  }
}

TEST(CoreUtf8, LossyReplacesEachBrokenStretchOnce) {
  // e2 82 is a proper beginning that lacks its end, so both bytes become one mark. After ed the
  // byte a0 is not allowed, so ed, a0 and 80 are replaced one by one.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/ayşe/😀", "/home/ayşe/😀"},
      {"/tmp/\xff/x", "/tmp/\uFFFD/x"},
      {"a\xe2\x82", "a\uFFFD"},  // a sequence cut short
      {"\xed\xa0\x80z", "\uFFFD\uFFFD\uFFFDz"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
  }
}

// A peer's text as the page shows it: each ill-formed stretch (its maximal subpart) is one
// U+FFFD; control characters and every character that turns the direction of the text
// around it go; what stays is cut to the count, its last character "…" where it was cut.
TEST(CoreUtf8, DisplayTextReplacesBrokenStretchesAndDropsDirectionCharacters) {
  const struct {
    const char* name;
    // A std::string rather than a pointer, since the controls row contains a NUL byte, which would
    // end a C string early.
    std::string in;
    // Counted in characters after the replacements and removals, with the "…" included. The row
    // with bound 4 holds two marks and xyz, five in all, so three are kept and the ellipsis is the
    // fourth.
    std::size_t max;
    // When true, line feed, tab and carriage return stay; other controls, such as escape, still
    // go.
    bool keep_lines;
    std::string out;
  } cases[] = {
      {"kept as it is", "Rapor ağ 😀", 50, false, "Rapor ağ 😀"},
      {"stray bytes, a cut sequence, an overlong lead and a lone trail byte",
       "ok\xff\xfe\xe2\x80\xc0\xbc"
       "end",
       50, false,
       "ok\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"
       "end"},
      {"a surrogate's bytes", "a\xed\xa0\x80z", 50, false, "a\uFFFD\uFFFD\uFFFDz"},
      {"past U+10FFFF", "a\xf4\x90\x80\x80z", 50, false, "a\uFFFD\uFFFD\uFFFD\uFFFDz"},
      {"a four-byte sequence cut short at the end", "a\xf0\x9f\x98", 50, false, "a\uFFFD"},
      {"a broken stretch counts as one", "\xe2\x80\xe2\x80xyz", 4, false, "\uFFFD\uFFFDx\u2026"},
      {"marks", "a\u200Eb\u200Fc\u061Cd", 50, false, "abcd"},
      {"embeddings, overrides and isolates",
       "\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee\u2066f\u2067g\u2068h\u2069", 50, false, "abcdefgh"},
      {"joiners stay", "a\u200Cb\u200Dc", 50, false, "a\u200Cb\u200Dc"},
      {"controls",
       std::string("a\x1b[2Jb\x07\x00"
                   "c\u0085d",
                   13),
       50, false, "a[2Jbcd"},
      {"line breaks and tabs where kept", "a\nb\tc\rd\x1b", 50, true, "a\nb\tc\rd"},
      {"line breaks and tabs elsewhere", "a\nb\tc", 50, false, "abc"},
      {"what is dropped is not counted", "\u200E\u200E\u200Eabc", 3, false, "abc"},
      {"a text as long as the bound is whole", "abc", 3, false, "abc"},
      {"a cut is marked within the bound", "abcd", 3, false, "ab\u2026"},
      {"a cut falls on a character, not a byte", "aöü😀", 3, false, "aö\u2026"},
      {"nothing shown for a bound of nothing", "abc", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = utf8_display_text(c.in, c.max, c.keep_lines);
    EXPECT_EQ(shown, c.out);
    EXPECT_TRUE(utf8_valid(shown));
  }
}

TEST(CoreUuid, GenerateFormatParse) {
  // A fixed seed makes each run produce the same hundred identifiers, so a failure can be
  // repeated.
  SeededRandom random(42);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text = new_uuid_text(random);
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the version digit. Index 19 holds the variant: its top two bits are 10, which
    // leaves only 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    auto back = parse_uuid(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(format_uuid(*back), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Parsing accepts capitals and does not insist on version 4: the version digit here is D.
  EXPECT_TRUE(parse_uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF").has_value());
  for (const char* bad :
       {"", "6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964f",
        "6f9619ff-8b86-d011-b42d-00c04fc964fg", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"}) {
    EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
  }
}

TEST(CoreClock, WholeMilliseconds) {
  using namespace std::chrono;
  // Fractions are cut off, not rounded: 1.999999 ms gives 1. A negative duration gives 0 instead
  // of wrapping round to a huge unsigned number.
  EXPECT_EQ(whole_ms(nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(whole_ms(seconds(3) + nanoseconds(999'999)), 3000u);
  EXPECT_EQ(whole_ms(nanoseconds(-5)), 0u);
  // The real clock allows only a lower bound, yet this is enough to notice a value in seconds,
  // which would be about a thousand times smaller.
  EXPECT_GT(system_clock().unix_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace hv::core
