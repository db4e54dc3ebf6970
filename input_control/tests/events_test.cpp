/*
 * Checks the JSON form of mouse and keyboard events in both directions. Valid events are written,
 * compared as exact text and read back to an equal event; then come the liberties the readers
 * allow and the inputs they refuse, with the expected error text. The cases sit in tables, so a
 * new rule is usually one more row.
 */
#include "input_control/events.hpp"

#include <gtest/gtest.h>

#include "testing/record_cases.hpp"

namespace hv::input_control {
namespace {

using core::testing::ReadCase;

// Leaves the key, the modifiers and the text at their defaults, which the expected JSON shows as
// an empty string and false.
KeyboardEvent key_event(KeyboardEventType type, std::string code) {
  KeyboardEvent e;
  e.type = type;
  e.code = std::move(code);
  return e;
}

TEST(InputEventRecords, WritesOnlyTheVariantKeys) {
  // One string serves as the expected output and as the input for reading back, so it must match
  // the writer byte for byte: field order, no spaces, and whole positions written as 1.0 rather
  // than 1.
  struct Case {
    MouseEvent event;
    const char* json;
  } mouse[] = {
      {{MouseEventType::Move, 1.0f, 0.25f}, R"({"type":"move","x":1.0,"y":0.25})"},
      {{MouseEventType::LeftClick, 0.5f, 0.0f}, R"({"type":"leftClick","x":0.5,"y":0.0})"},
      {{MouseEventType::RightClick, 0.1f, 0.2f}, R"({"type":"rightClick","x":0.1,"y":0.2})"},
      {{MouseEventType::DoubleClick, 0, 1}, R"({"type":"doubleClick","x":0.0,"y":1.0})"},
      {{MouseEventType::MiddleClick, 0.3f, 0.7f}, R"({"type":"middleClick","x":0.3,"y":0.7})"},
      {{MouseEventType::Wheel, 0.5f, 0.5f, -120},
       R"({"type":"wheel","x":0.5,"y":0.5,"delta":-120})"},
      {{MouseEventType::Drag, 0.5f, 0.5f, 0, true},
       R"({"type":"drag","x":0.5,"y":0.5,"down":true})"},
  };
  // Comparing the event read back with the original also catches a field that the writer leaves
  // out although it was set.
  for (const auto& c : mouse) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(mouse_event_to_json(c.event), c.json);
    auto back = parse_mouse_event(c.json);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, c.event);
  }

  // The positional values are type, code, key, ctrl, alt, shift, meta and text. Ctrl and shift are
  // set while alt and meta are not, so swapping neighbouring modifiers shows up.
  KeyboardEvent down{KeyboardEventType::KeyDown, "KeyA", "a", true, false, true, false, ""};
  // Letters outside ASCII are written as they are; only the quotes are escaped.
  KeyboardEvent text{KeyboardEventType::Text, "", "", false, false, false, false, "şğü \"x\""};
  struct KeyCase {
    KeyboardEvent event;
    const char* json;
  } keys[] = {
      {down,
       R"({"type":"keyDown","code":"KeyA","key":"a","ctrl":true,"alt":false,"shift":true,"meta":false})"},
      {key_event(KeyboardEventType::KeyUp, "Enter"),
       R"({"type":"keyUp","code":"Enter","key":"","ctrl":false,"alt":false,"shift":false,"meta":false})"},
      {text, R"({"type":"text","text":"şğü \"x\""})"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(keyboard_event_to_json(c.event), c.json);
    auto back = parse_keyboard_event(c.json);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, c.event);
  }
}

TEST(InputEventRecords, TagAnywhereAndLenientValues) {
  // The type may stand between the other fields, a position may be an integer, and an unknown
  // field is skipped whole, nested values included.
  auto move = parse_mouse_event(R"({"x":0.5,"type":"move","y":1,"pressure":[1,{"a":2}]})");
  ASSERT_TRUE(move.has_value()) << move.error().text;
  EXPECT_EQ(*move, (MouseEvent{MouseEventType::Move, 0.5f, 1.0f}));

  // Keys of other variants are unknown here and skipped.
  auto click = parse_mouse_event(R"({"type":"leftClick","x":0,"y":0,"delta":"x","down":1})");
  // The skipped values are not checked for type either: "x" as delta and 1 as down pass here,
  // though a wheel or drag record refuses them.
  ASSERT_TRUE(click.has_value()) << click.error().text;

  // Of the key fields only the code is required; the key and the modifiers fall back to empty and
  // false.
  auto key = parse_keyboard_event(R"({"code":"KeyA","type":"keyDown"})");
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_EQ(*key, key_event(KeyboardEventType::KeyDown, "KeyA"));

  // The array form: the type, then the variant's fields in order.
  auto drag = parse_mouse_event(R"(["drag",0.25,0.75,true])");
  ASSERT_TRUE(drag.has_value()) << drag.error().text;
  EXPECT_EQ(*drag, (MouseEvent{MouseEventType::Drag, 0.25f, 0.75f, 0, true}));
  // The array may stop early where the remaining fields have defaults. The order is code, key,
  // ctrl, so the last value here is ctrl. The text variant has no default for its text, so the
  // type alone is refused.
  auto short_key = parse_keyboard_event(R"(["keyUp","Enter","",true])");
  ASSERT_TRUE(short_key.has_value()) << short_key.error().text;
  EXPECT_TRUE(short_key->ctrl);
  EXPECT_FALSE(parse_keyboard_event(R"(["text"])").has_value());

  // An already parsed JSON value can be read too, without going through text again.
  auto value = core::parse_json(R"({"type":"wheel","x":0.5,"y":0.5,"delta":-120})");
  ASSERT_TRUE(value.has_value());
  auto wheel = mouse_event_from_value(*value);
  ASSERT_TRUE(wheel.has_value()) << wheel.error().text;
  EXPECT_EQ(wheel->delta, -120);
}

// The wheel delta must be an integer in the i32 range: -120.0 is refused for its form although it
// is whole, and 3000000000 for exceeding 2147483647. In the array form the reported length counts
// the type as well, so a wheel without its delta has length 3.
TEST(InputEventRecords, MouseRefusals) {
  const ReadCase cases[] = {
      {R"({"type":"scroll","x":0,"y":0})",
       "unknown variant `scroll`, expected one of `move`, `leftClick`, `rightClick`, "
       "`doubleClick`, `middleClick`, `wheel`, `drag`"},
      {R"({"type":"Move","x":0,"y":0})", "unknown variant `Move`"},
      {R"({"type":1,"x":0,"y":0})", "invalid type: integer `1`"},
      {R"({"type":null,"x":0,"y":0})", "invalid type: null"},
      {R"({"x":0,"y":0})", "missing field `type`"},
      {R"({"type":"move","type":"move","x":0,"y":0})", "duplicate field `type`"},
      {R"({"type":"move","x":0,"x":0,"y":0})", "duplicate field `x`"},
      {R"({"type":"move","y":0})", "missing field `x`"},
      {R"({"type":"move","x":0})", "missing field `y`"},
      {R"({"type":"wheel","x":0,"y":0})", "missing field `delta`"},
      {R"({"type":"drag","x":0,"y":0})", "missing field `down`"},
      {R"({"type":"wheel","x":0,"y":0,"delta":-120.0})", "invalid type: floating point `-120.0`"},
      {R"({"type":"wheel","x":0,"y":0,"delta":3000000000})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"({"type":"wheel","x":0,"y":0,"delta":"5"})", "invalid type: string \"5\""},
      {R"({"type":"drag","x":0,"y":0,"down":1})", "invalid type: integer `1`"},
      {R"({"type":"move","x":"0.5","y":0})", "invalid type: string \"0.5\""},
      {R"({"type":"move","x":null,"y":0})", "invalid type: null"},
      {R"(["wheel",0,0])", "invalid length 3"},
      {R"(["move",0,0,1])", "invalid length 4"},
      {R"(["scroll",0,0])", "unknown variant `scroll`"},
      {R"([])", "invalid length 0"},
      {R"("move")", "expected internally tagged enum MouseEvent"},
      {R"({"type":"move","x":0,"y":0}])", "syntax error"},
      {R"({"type":"move","x":0,"y":0)", "syntax error"},
      {core::testing::nested_unknown(R"("type":"move","x":0,"y":0)", 127), "recursion limit"},
  };
  core::testing::expect_reads(parse_mouse_event, cases);
}

// A field with a default may be absent, but when present it must have the right type: null does
// not stand for false. Type names are case-sensitive, and a second value after the record is a
// syntax error.
TEST(InputEventRecords, KeyboardRefusals) {
  const ReadCase cases[] = {
      {R"({"type":"keyUp","key":"a"})", "missing field `code`"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"keyDown","code":"KeyA","ctrl":null})", "invalid type: null"},
      {R"({"type":"keyDown","code":"KeyA","ctrl":"true"})", "invalid type: string \"true\""},
      {R"({"type":"keyDown","code":"KeyA","key":"a","key":"a"})", "duplicate field `key`"},
      {R"({"type":"keydown","code":"KeyA"})",
       "unknown variant `keydown`, expected one of `keyDown`, `keyUp`, `text`"},
      {R"({"type":"text","text":5})", "invalid type: integer `5`"},
      {R"({"code":"KeyA"})", "missing field `type`"},
      {"\"keyDown\"", "expected internally tagged enum KeyboardEvent"},
      {R"({"type":"text","text":"a"} {})", "syntax error"},
  };
  core::testing::expect_reads(parse_keyboard_event, cases);
}

}  // namespace
}  // namespace hv::input_control
