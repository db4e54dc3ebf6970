/*
 * Checks the frames that carry input events: a four-byte header, HVM1 for mouse or HVK1 for
 * keyboard, followed by the event as JSON. Mouse positions are clamped to 0..1 and keyboard events
 * are sanitised both when encoding and when decoding, so what comes out of a decoder can be
 * encoded again unchanged. Refusals are compared by their exact error text. The last test feeds
 * altered frames to both decoders and holds them to the same rules.
 */
#include "input_control/frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/mutation.hpp"

namespace hv::input_control {
namespace {

// Copies by length, not up to a terminator, so a body with a NUL byte inside reaches the decoder
// whole.
Frame bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Alt and meta cannot be set here and stay false.
KeyboardEvent key(KeyboardEventType type, std::string code, std::string value = "",
                  bool ctrl = false, bool shift = false) {
  KeyboardEvent e;
  e.type = type;
  e.code = std::move(code);
  e.key = std::move(value);
  e.ctrl = ctrl;
  e.shift = shift;
  return e;
}

// The code is settable only to show that it has no say in a text event.
KeyboardEvent typed(std::string text, std::string code = "") {
  KeyboardEvent e;
  e.type = KeyboardEventType::Text;
  e.text = std::move(text);
  e.code = std::move(code);
  return e;
}
std::string text(const Frame& f) { return {f.begin(), f.end()}; }

// Positions are written with the fewest digits that still identify the float: 0.333333343 becomes
// 0.33333334. Very small values may take an exponent, but size alone does not decide it: 1e-6 is
// written that way, while the slightly larger 1.0000001e-6 is spelled out in full.
TEST(InputCodecPosition, ShortestFloatText) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {{0.0f, "0.0"},
               {1.0f, "1.0"},
               {0.5f, "0.5"},
               {0.1f, "0.1"},
               {0.25f, "0.25"},
               {1e-7f, "1e-7"},
               {2.5e-7f, "2.5e-7"},
               {1e-6f, "1e-6"},
               {0.333333343f, "0.33333334"},
               {12.5f, "12.5"},
               {100.0f, "100.0"},
               {0.0001f, "0.0001"},
               {1.0000001e-6f, "0.0000010000001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_position(c.v), c.want);
    // Reading the text back must give the identical float; otherwise a position would drift on its
    // way through a frame.
    EXPECT_EQ(std::strtof(format_position(c.v).c_str(), nullptr), c.v);
  }
}

// Clamping covers the infinities as well, which JSON could not express, and negative zero comes
// out as plain 0.0. Delta and down are written only for the wheel and drag types.
TEST(InputCodecMouse, EncodeClampsAndWritesEveryField) {
  struct Case {
    MouseEvent e;
    const char* want;
  } cases[] = {
      {{MouseEventType::Move, -0.5f, 1.7f}, R"(HVM1{"type":"move","x":0.0,"y":1.0})"},
      {{MouseEventType::Wheel, 0.25f, 0.75f, -120},
       R"(HVM1{"type":"wheel","x":0.25,"y":0.75,"delta":-120})"},
      {{MouseEventType::Drag, 0.5f, 0.5f, 0, true},
       R"(HVM1{"type":"drag","x":0.5,"y":0.5,"down":true})"},
      {{MouseEventType::DoubleClick, 1e-7f, -0.0f},
       R"(HVM1{"type":"doubleClick","x":1e-7,"y":0.0})"},
      {{MouseEventType::Move, INFINITY, -INFINITY}, R"(HVM1{"type":"move","x":1.0,"y":0.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto f = encode_mouse_frame(c.e);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(text(*f), c.want);
  }
  // NaN is neither below 0 nor above 1, so clamping has no answer for it and the event is refused
  // instead.
  MouseEvent nan{MouseEventType::Move, std::numeric_limits<float>::quiet_NaN(), 0};
  EXPECT_EQ(encode_mouse_frame(nan).error(), "mouse json");
}

// A command argument far beyond the float range is read as the largest float, which the
// encoder clamps like any other position; the decoder reads such a frame body the same way.
TEST(InputCodecMouse, ArgumentBeyondFloatRangeEncodesClamped) {
  auto arg = mouse_event_from_value(
      core::parse_json(R"({"type":"middleClick","x":1e39,"y":-1e39})").value());
  ASSERT_TRUE(arg.has_value()) << arg.error().text;
  auto frame = encode_mouse_frame(*arg);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(text(*frame), R"(HVM1{"type":"middleClick","x":1.0,"y":0.0})");
}

TEST(InputCodecMouse, DecodeRules) {
  // An empty want means the body must be refused. The body is a std::string because one row holds
  // a NUL byte, which would end a plain C string early.
  struct Case {
    std::string body;
    std::optional<MouseEvent> want;
  } cases[] = {
      {R"({"type":"move","x":-0.5,"y":1.7})", MouseEvent{MouseEventType::Move, 0, 1}},
      {R"({"type":"move","x":0,"y":1})", MouseEvent{MouseEventType::Move, 0, 1}},
      {R"({"x":0.25,"y":0.5,"type":"leftClick"})",
       MouseEvent{MouseEventType::LeftClick, 0.25f, 0.5f}},
      {R"({"type":"move","x":0.1,"y":0.2,"delta":5,"down":true,"z":{"a":[1,{}]}})",
       MouseEvent{MouseEventType::Move, 0.1f, 0.2f}},
      {R"({"type":"wheel","x":0,"y":0,"delta":-2147483648})",
       MouseEvent{MouseEventType::Wheel, 0, 0, -2147483648}},
      {R"(["move",0.25,0.75])", MouseEvent{MouseEventType::Move, 0.25f, 0.75f}},
      {R"(["drag",0.25,0.75,false])", MouseEvent{MouseEventType::Drag, 0.25f, 0.75f, 0, false}},
      {"\t{\"type\":\"rightClick\",\"x\":1e-1,\"y\":0.5}\r\n ",
       MouseEvent{MouseEventType::RightClick, 0.1f, 0.5f}},
      {R"({"type":"move","x":1e39,"y":-1e39})", MouseEvent{MouseEventType::Move, 1, 0}},
      {R"({"type":"move","x":1e-400,"y":-1e-400})", MouseEvent{MouseEventType::Move, 0, 0}},
      {R"({"type":"wheel","x":0,"y":0,"delta":-0})", MouseEvent{MouseEventType::Wheel, 0, 0, 0}},
      {R"({"type":"wheel","x":0,"y":0,"delta":1.5})", std::nullopt},
      {R"({"type":"wheel","x":0,"y":0,"delta":120.0})", std::nullopt},
      {R"({"type":"wheel","x":0,"y":0,"delta":2147483648})", std::nullopt},
      {R"({"type":"drag","x":0,"y":0,"down":1})", std::nullopt},
      {R"({"type":"drag","x":0,"y":0})", std::nullopt},
      {R"({"type":"move","x":0,"x":0,"y":0})", std::nullopt},
      {R"({"x":0,"y":0})", std::nullopt},
      {R"({"type":"Move","x":0,"y":0})", std::nullopt},
      {R"({"type":1,"x":0,"y":0})", std::nullopt},
      {R"({"type":"move","type":"move","x":0,"y":0})", std::nullopt},
      {R"({"type":"move","x":null,"y":0})", std::nullopt},
      {R"({"type":"move","x":"0","y":0})", std::nullopt},
      {R"({"type":"keyDown","code":"KeyA"})", std::nullopt},
      {R"(["wheel",0.25,0.75])", std::nullopt},
      {R"(["move",0.25,0.75,1])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("move")", std::nullopt},
      {R"({"type":"move","x":0,"y":0}x)", std::nullopt},
      {std::string(R"({"type":"move","x":0,"y":0})") + '\0' + R"({"type":"drag","x":1,"y":1})",
       std::nullopt},
      {"   ", std::nullopt},
  };
  // Numbers are treated by kind. A position too large for a float is clamped (1e39 gives 1) and
  // one too small becomes 0. A delta is never adjusted: -2147483648 is the lowest accepted value,
  // while 2147483648, 1.5 and 120.0 are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode_mouse_frame(bytes("HVM1" + c.body));
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      // Every fault in the body gives this one text, whether it is a syntax error, a missing field
      // or a wrong type; the detailed reasons of the JSON reader do not come through.
      EXPECT_EQ(r.error(), "mouse gövdesi bozuk");
    }
  }
  // A header with nothing after it counts as a missing header, unlike a body of blanks, which the
  // table above expects to be reported as a broken body. A keyboard header is no header for the
  // mouse decoder.
  EXPECT_EQ(decode_mouse_frame(bytes("HVM1")).error(), "mouse başlığı yok");
  EXPECT_EQ(decode_mouse_frame(bytes("HVK1{}")).error(), "mouse başlığı yok");
}

TEST(InputCodecMouse, NestingLimit) {
  // Builds depth - 1 arrays inside each other, so 127 means the object and 126 arrays.
  auto nested = [](int depth) {  // the outer object counts as the first level
    return "HVM1{\"type\":\"move\",\"x\":0,\"y\":0,\"n\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // The limit applies even though the deep value sits in an unknown field that is skipped: 127
  // levels pass and 128 do not.
  EXPECT_TRUE(decode_mouse_frame(bytes(nested(127))).has_value());
  EXPECT_EQ(decode_mouse_frame(bytes(nested(128))).error(), "mouse gövdesi bozuk");
}

// The code is trimmed and must then be 1 to 32 characters from a restricted ASCII set, so a hyphen
// or a letter such as ç refuses the event. A key that is too long is cut rather than refused:
// "ArrowLeft" has nine characters and keeps eight. Text is not trimmed, so a single space is
// valid, but empty text is refused even beside a valid code.
TEST(InputCodecKeyboard, SanitiseAndEncode) {
  struct Case {
    KeyboardEvent e;
    const char* want;  // nullptr: refused
  } cases[] = {
      {key(KeyboardEventType::KeyDown, "KeyA"),
       R"(HVK1{"type":"keyDown","code":"KeyA","key":"","ctrl":false,"alt":false,"shift":false,"meta":false})"},
      {key(KeyboardEventType::KeyUp, " KeyA\t", "ArrowLeft", true, true),
       R"(HVK1{"type":"keyUp","code":"KeyA","key":"ArrowLef","ctrl":true,"alt":false,"shift":true,"meta":false})"},
      {key(KeyboardEventType::KeyDown, std::string(33, 'a')), nullptr},
      {key(KeyboardEventType::KeyDown, "Key-A"), nullptr},
      {key(KeyboardEventType::KeyDown, ""), nullptr},
      {key(KeyboardEventType::KeyDown, "   "), nullptr},
      {key(KeyboardEventType::KeyDown, "Key\xC3\xA7"), nullptr},
      {typed(" "), R"(HVK1{"type":"text","text":" "})"},
      {typed("", "KeyA"), nullptr},
      {typed("a\"\\\n\x01\x7f/"), "HVK1{\"type\":\"text\",\"text\":\"a\\\"\\\\\\n\\u0001\x7f/\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.code + c.e.text);
    auto f = encode_keyboard_frame(c.e);
    if (!c.want) {
      EXPECT_EQ(f.error(), "klavye olayı geçersiz");
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(text(*f), c.want);
    // Encoding already sanitises, so decoding must give the sanitised event and not the one passed
    // in.
    EXPECT_EQ(decode_keyboard_frame(*f).value(), sanitize_keyboard_event(c.e).value());
  }
}

// Length is measured at the boundary, 32 against 33. Trimming also takes Unicode spaces, here a
// no-break space and an em space, and an underscore is allowed inside a code.
TEST(InputCodecKeyboard, CodeLengthLimit) {
  EXPECT_EQ(sanitize_key_code(std::string(32, 'a')), std::string(32, 'a'));
  EXPECT_EQ(sanitize_key_code(std::string(33, 'a')), std::nullopt);
  EXPECT_EQ(sanitize_key_code("\u00a0Numpad_5\u2003"), "Numpad_5");
  EXPECT_TRUE(
      encode_keyboard_frame(key(KeyboardEventType::KeyDown, std::string(32, 'a'))).has_value());
}

// The limits count Unicode characters, not bytes, so a cut never falls inside a UTF-8 sequence.
TEST(InputCodecKeyboard, CharactersAreScalarValues) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xF0\x9F\x98\x80";  // U+1F600
  KeyboardEvent e = typed(forty);
  auto clean = sanitize_keyboard_event(e);
  ASSERT_TRUE(clean.has_value());
  // 32 of the 40 characters stay, at four bytes each: 128 bytes.
  EXPECT_EQ(clean->text, forty.substr(0, 32 * 4));
  // Nine two-byte letters; the key keeps eight of them, which is 16 bytes.
  KeyboardEvent k = key(KeyboardEventType::KeyDown, "KeyA",
                        "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7");
  EXPECT_EQ(sanitize_keyboard_event(k)->key, std::string(k.key).substr(0, 16));
  EXPECT_EQ(sanitize_keyboard_event(e).value().type, KeyboardEventType::Text);
  EXPECT_EQ(e.text, forty);  // the argument stays unchanged
}

// Two errors are told apart: "bozuk" when the JSON does not form a keyboard event, and "geçersiz"
// when it does but sanitising refuses the content. The text row with the code "Key-A" passes
// because a text event does not read a code at all.
TEST(InputCodecKeyboard, DecodeRules) {
  struct Case {
    std::string body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"type":"keyDown","code":"KeyA"})", nullptr},
      {R"({"code":" KeyA ","type":"keyUp","key":"ArrowLeft"})", nullptr},
      {R"(["keyDown","KeyA"])", nullptr},
      {R"(["keyDown","KeyA","a",true,false,false,true])", nullptr},
      {R"({"type":"text","text":"hi","code":"Key-A"})", nullptr},
      {R"(["keyDown","KeyA","a",true,false,false,true,1])", "keyboard gövdesi bozuk"},
      {R"({"type":"keyDown","code":"KeyA","key":null})", "keyboard gövdesi bozuk"},
      {R"({"type":"keyDown","code":"KeyA","ctrl":0})", "keyboard gövdesi bozuk"},
      {R"({"type":"keyDown"})", "keyboard gövdesi bozuk"},
      {R"({"type":"move","x":0,"y":0})", "keyboard gövdesi bozuk"},
      {R"({"type":"text","text":5})", "keyboard gövdesi bozuk"},
      {R"({"type":"keyDown","code":"Key-A"})", "keyboard gövdesi geçersiz"},
      {R"({"type":"keyDown","code":""})", "keyboard gövdesi geçersiz"},
      {R"({"type":"text","text":""})", "keyboard gövdesi geçersiz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode_keyboard_frame(bytes("HVK1" + c.body));
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Sanitising an accepted event again must change nothing, so a receiver need not repeat it.
      EXPECT_EQ(sanitize_keyboard_event(*r), *r);
    }
  }
  auto r =
      decode_keyboard_frame(bytes(R"(HVK1{"code":" KeyA ","type":"keyUp","key":"ArrowLeft"})"));
  // Decoding trims the code and cuts the key itself, for a sender that did neither.
  EXPECT_EQ(*r, key(KeyboardEventType::KeyUp, "KeyA", "ArrowLef"));
  EXPECT_EQ(decode_keyboard_frame(bytes("HVK1")).error(), "keyboard başlığı yok");
  // Two blanks are enough to count as a body, so the fault reported is the body and not the
  // header.
  EXPECT_EQ(decode_keyboard_frame(bytes("HVK1  ")).error(), "keyboard gövdesi bozuk");
}

// Mutated frames never crash the decoders; whatever they accept encodes and decodes to
// the same event, with positions in range and keyboard events already sanitised.
TEST(InputCodecMutation, DecodersSurviveMutatedFrames) {
  // The constant seed starts every run from the same state.
  core::testing::Mutator mutator(0x5EED0004);
  // The seeds cover both headers and both the object and the array form, with an exponent and a
  // non-ASCII letter among the values.
  const Frame seeds[] = {
      encode_mouse_frame({MouseEventType::Wheel, 0.25f, 0.5f, 120}).value(),
      encode_mouse_frame({MouseEventType::Drag, 0.125f, 1.0f, 0, true}).value(),
      bytes(R"(HVM1["move",0.5,1e-7])"),
      encode_keyboard_frame(key(KeyboardEventType::KeyDown, "KeyA", "a", true)).value(),
      encode_keyboard_frame(typed("h\xC3\xA9llo")).value(),
      bytes(R"(HVK1["keyUp","Digit1","1"])"),
  };
  // 30000 rounds over six seeds give each seed 5000 mutations.
  for (int i = 0; i < 30000; ++i) {
    Frame f = mutator.mutate(seeds[i % std::size(seeds)]);
    // Both decoders see every frame, whichever seed it came from.
    if (auto m = decode_mouse_frame(f)) {
      // NaN fails these comparisons too, so the line also rules out a position that is not a
      // number.
      EXPECT_TRUE(m->x >= 0 && m->x <= 1 && m->y >= 0 && m->y <= 1);
      auto again = encode_mouse_frame(*m);
      ASSERT_TRUE(again.has_value());
      // The positions are compared exactly, which holds only because the written digits read back
      // to the same float.
      EXPECT_EQ(decode_mouse_frame(*again), *m);
    }
    if (auto k = decode_keyboard_frame(f)) {
      EXPECT_EQ(sanitize_keyboard_event(*k), *k);
      auto again = encode_keyboard_frame(*k);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(decode_keyboard_frame(*again), *k);
    }
  }
}

}  // namespace
}  // namespace hv::input_control
