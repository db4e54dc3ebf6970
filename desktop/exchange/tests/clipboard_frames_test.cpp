/*
 * Pins down the clipboard wire frame, the tag RCB1 followed by a JSON document, and the text rule
 * that encoding, decoding and the local clipboard share. Table-driven tests compare encoded frames
 * byte for byte and feed the decoder frames it must accept or refuse. The last test runs the read
 * and set helpers against a FakeClipboard and checks which ClipboardError each failure becomes.
 */
#include "desktop/exchange/clipboard_frames.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "testing/byte_strings.hpp"

namespace hv::desktop {
namespace {
using hv::testing::repeated;
using hv::testing::text_bytes;

namespace cm = clipboard_message;

// `levels` arrays nested inside an extra member of a request: with the object around
// them the document is `levels` + 1 deep.
std::string nested_request(std::size_t levels) {
  // With 126 levels the document is 127 deep and is accepted; with 127 it is 128 deep and is
  // refused, even though the extra member is otherwise ignored.
  return R"(RCB1{"type":"request","x":)" + repeated("[", levels) + repeated("]", levels) + "}";
}

TEST(ClipboardFrames, EncodesCompactJsonWithOnlyTheNeededEscapes) {
  // In the raw strings \r\n stands for the JSON escapes, two characters each. DEL and non-ASCII
  // letters go out unescaped, so the DEL case needs an ordinary string literal to hold the real
  // byte.
  const struct {
    const char* name;
    ClipboardMessage message;
    std::string frame;
  } cases[] = {
      {"request", cm::Request{}, R"(RCB1{"type":"request"})"},
      {"empty push", cm::Push{""}, R"(RCB1{"type":"push","text":""})"},
      {"line endings kept", cm::Push{"a\r\nb"}, R"(RCB1{"type":"push","text":"a\r\nb"})"},
      {"controls, quotes, slash, DEL", cm::Push{"\x01\"\\/\x7f\t"},
       "RCB1{\"type\":\"push\",\"text\":\"\\u0001\\\"\\\\/\x7f\\t\"}"},
      {"non-ASCII as UTF-8", cm::Push{"şü 😀"}, R"(RCB1{"type":"push","text":"şü 😀"})"},
      {"NUL removed", cm::Push{std::string("a\0b", 3)}, R"(RCB1{"type":"push","text":"ab"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = encode_clipboard_frame(c.message);
    ASSERT_TRUE(frame);
    EXPECT_EQ(core::as_text(*frame), c.frame);
  }
  // Four bytes of tag and 18 of JSON.
  EXPECT_EQ(encode_clipboard_frame(cm::Request{})->size(), 22u);
}

TEST(ClipboardFrames, TheTextRuleCountsCharactersBeforeRemovingNul) {
  // The length is given because a string built from the bare literal would end at the first NUL
  // and be empty.
  const std::string nul2("\0\0", 2);
  // The limit of 64000 applies to code points before NULs are dropped: 63999 letters and two NULs
  // count as 64001 and fail, although only 63999 would remain. 63998 letters and two NULs count as
  // 64000, pass, and come out 63998 long.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> cleaned;  // none: TooLong
  } cases[] = {
      {"64000 letters", std::string(64'000, 'a'), std::string(64'000, 'a')},
      {"64001 letters", std::string(64'001, 'a'), std::nullopt},
      {"64000 two-byte letters", repeated("ş", 64'000), repeated("ş", 64'000)},
      {"non-BMP counts once", repeated("😀", 64'000), repeated("😀", 64'000)},
      {"63999 letters and two NULs", std::string(63'999, 'a') + nul2, std::nullopt},
      {"63998 letters and two NULs", std::string(63'998, 'a') + nul2, std::string(63'998, 'a')},
      {"only NULs", nul2, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cleaned = clean_clipboard_text(c.text);
    auto encoded = encode_clipboard_frame(cm::Push{c.text});
    // The frame is put together by hand because encode_clipboard_frame refuses a text that is too
    // long, and the decoder has to be shown to refuse it on its own.
    auto decoded = decode_clipboard_frame(
        text_bytes(R"(RCB1{"type":"push","text":)" + core::json_quote(c.text) + "}"));
    // An empty optional means refusal; the NUL-only text is a success whose result is an empty
    // string, so the two must not be confused.
    if (!c.cleaned) {
      EXPECT_EQ(cleaned.error(), ClipboardError::TooLong);
      EXPECT_EQ(encoded.error(), ClipboardError::TooLong);
      EXPECT_EQ(decoded.error(), ClipboardError::TooLong);
      continue;
    }
    EXPECT_EQ(*cleaned, *c.cleaned);
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<cm::Push>(*decoded).text, *c.cleaned);
  }
}

TEST(ClipboardFrames, DecodesTheObjectAndArrayFormsAndRefusesTheRest) {
  const ClipboardMessage push_x = cm::Push{"x"};
  const ClipboardMessage request = cm::Request{};
  // Whitespace is allowed after the tag and after the document, but not before the tag. Unknown
  // members are skipped, whereas a repeated type or text is refused even when both values agree.
  // The array form is positional and takes exactly the fields of its type, so a request with a
  // second element fails while the object form ignores a spare text.
  const struct {
    std::string frame;
    std::optional<ClipboardMessage> decoded;  // none: InvalidFrame
  } cases[] = {
      {R"(RCB1{"text":"x","type":"push"})", push_x},
      {R"(RCB1{"type":"push","text":"x","extra":{"a":[1,null]}})", push_x},
      {R"(RCB1{"type":"request","text":"ignored"})", request},
      {" RCB1{\"type\":\"request\"}", std::nullopt},
      {"RCB1 \t\r\n{\"type\":\"request\"} \n", request},
      {R"(RCB1["push","x"])", push_x},
      {R"(RCB1["request"])", request},
      {R"(RCB1{"type":"push","text":"a\u0000"})", ClipboardMessage(cm::Push{"a"})},
      {"RCB1", std::nullopt},
      {"RCB1  ", std::nullopt},
      {"RCB2{\"type\":\"request\"}", std::nullopt},
      {R"(RCB1{"text":"x"})", std::nullopt},
      {R"(RCB1{"type":"push"})", std::nullopt},
      {R"(RCB1{"type":"push","type":"push","text":"x"})", std::nullopt},
      {R"(RCB1{"type":"push","text":"x","text":"y"})", std::nullopt},
      {R"(RCB1{"type":"Push","text":"x"})", std::nullopt},
      {R"(RCB1{"type":"push","text":null})", std::nullopt},
      {R"(RCB1{"type":"push","text":5})", std::nullopt},
      {R"(RCB1["push"])", std::nullopt},
      {R"(RCB1["push","a","b"])", std::nullopt},
      {R"(RCB1["request","x"])", std::nullopt},
      {R"(RCB1[])", std::nullopt},
      {R"(RCB1"push")", std::nullopt},
      {R"(RCB1{"type":"request"}x)", std::nullopt},
      {"RCB1{\"type\":\"push\",\"text\":\"\xff\"}", std::nullopt},
      {nested_request(126), request},
      {nested_request(127), std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 60 bytes so that a failing nested frame does not fill the log with brackets.
    SCOPED_TRACE(c.frame.substr(0, 60));
    auto decoded = decode_clipboard_frame(text_bytes(c.frame));
    if (!c.decoded) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), ClipboardError::InvalidFrame);
    } else {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, *c.decoded);
    }
  }
}

TEST(ClipboardFrames, ErrorTextsAndTheLocalClipboard) {
  EXPECT_EQ(fmt_clipboard_error(ClipboardError::Unavailable), "pano erişilemedi");
  EXPECT_EQ(fmt_clipboard_error(ClipboardError::PermissionDenied), "pano izni yok");
  EXPECT_EQ(fmt_clipboard_error(ClipboardError::TooLong), "metin çok uzun");
  EXPECT_EQ(fmt_clipboard_error(ClipboardError::InvalidFrame), "geçersiz pano çerçevesi");

  platform::FakeClipboard clipboard;
  EXPECT_EQ(read_clipboard_text(clipboard).error(), ClipboardError::Unavailable) << "no text yet";
  // Taken before the refused write, so that the comparison below proves the length check runs
  // before the clipboard is touched.
  const auto before = clipboard_sequence_number(clipboard);
  EXPECT_EQ(set_clipboard_text(clipboard, std::string(64'001, 'a')).error(),
            ClipboardError::TooLong);
  EXPECT_EQ(clipboard_sequence_number(clipboard), before) << "a refused text leaves it alone";
  // Five bytes: a, CR, LF, NUL, b. Only the NUL is lost on the way in; the line ending is kept as
  // it was.
  ASSERT_TRUE(set_clipboard_text(clipboard, std::string("a\r\n\0b", 5)));
  EXPECT_NE(clipboard_sequence_number(clipboard), before);
  EXPECT_EQ(*read_clipboard_text(clipboard), "a\r\nb");
  EXPECT_TRUE(read_clipboard_files(clipboard).empty());
  // An empty list of files is reported as an error, not taken as a way to clear the clipboard.
  EXPECT_EQ(set_clipboard_files(clipboard, {}).error(), ClipboardError::Unavailable);
  // The back end's own message is not passed on: reading turns it into Unavailable, and the
  // sequence number becomes an empty optional.
  clipboard.fail_with("busy");
  EXPECT_EQ(read_clipboard_text(clipboard).error(), ClipboardError::Unavailable);
  EXPECT_FALSE(clipboard_sequence_number(clipboard));
}

}  // namespace
}  // namespace hv::desktop
