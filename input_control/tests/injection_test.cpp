/*
 * Drives RemoteInput against a fake injector that logs calls as text, and compares the log with
 * what the desktop should receive. A mouse event moves the pointer first and then sends its button
 * or wheel records; a keyboard event becomes key records or typed characters. RemoteInput
 * remembers held buttons and keys and the wheel's leftover turn between events, so the order of
 * events on one object matters, and the table tests build a fresh pair for each case. The key
 * table and the position mapping are also tested directly.
 */
#include "input_control/injection.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "input_control/key_table.hpp"
#include "platform/fake/fake_input_injector.hpp"
#include "testing/input_events.hpp"

namespace hv::input_control {
namespace {

using platform::ScreenArea;
using Calls = std::vector<std::string>;
using hv::testing::drag_event;
using hv::testing::key_event;
using hv::testing::mouse_event;
using hv::testing::text_event;
using hv::testing::wheel_event;

// A position is scaled by the size minus one, so 1 lands on the last pixel and not beside the
// target: 0.5 * 1919 = 959.5 rounds to 960. The target's origin is then added, which gives -1920 +
// 1919 = -1 for a monitor on the left. A sum beyond the 32-bit range stops at 2147483647, and a
// target without size maps to its origin.
TEST(InputInjectionPointer, PositionsMapOntoTheTargetsPixels) {
  struct Case {
    const char* name;
    ScreenArea target;
    float x, y;
    Pixel want;
  } cases[] = {
      {"top left", {0, 0, 1920, 1080}, 0, 0, {0, 0}},
      {"bottom right is the last pixel", {0, 0, 1920, 1080}, 1, 1, {1919, 1079}},
      {"centre rounds half away from zero", {0, 0, 1920, 1080}, 0.5f, 0.5f, {960, 540}},
      {"out of range is clamped", {0, 0, 1920, 1080}, -0.5f, 1.7f, {0, 1079}},
      {"monitor right of the primary", {1920, 0, 2560, 1440}, 0.25f, 0.75f, {2560, 1079}},
      {"monitor left of the primary", {-1920, 0, 1920, 1080}, 1, 0, {-1, 0}},
      {"monitor above", {0, -1080, 1920, 1080}, 0, 0, {0, -1080}},
      {"zero width maps to the left column", {100, 50, 0, 0}, 0.9f, 0.9f, {100, 50}},
      {"far edge of the coordinate range", {2147483000, 0, 2000, 10}, 1, 0, {2147483647, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_position(c.x, c.y, c.target), c.want);
  }
}

// The area passed with the event wins; without one the primary monitor is used, and its size is
// looked up anew for each event, as the changes to the fake below rely on.
TEST(InputInjectionPointer, TargetIsTheCapturedAreaElseThePrimaryMonitor) {
  platform::FakeInputInjector injector;
  injector.primary = ScreenArea{0, 0, 1280, 800};
  RemoteInput input(injector);
  ASSERT_TRUE(input.apply_mouse_event(true, mouse_event(MouseEventType::Move, 1, 1), std::nullopt));
  ASSERT_TRUE(input.apply_mouse_event(true, mouse_event(MouseEventType::Move, 0, 0),
                                      ScreenArea{1280, 0, 1024, 768}));
  EXPECT_EQ(injector.calls, (Calls{"move 1279 799", "move 1280 0"}));

  // No primary monitor and one of zero width are treated alike: the event is refused before
  // anything is sent.
  for (auto primary : {std::optional<ScreenArea>{}, std::optional(ScreenArea{0, 0, 0, 800})}) {
    injector.primary = primary;
    injector.calls.clear();
    EXPECT_EQ(input.apply_mouse_event(true, mouse_event(MouseEventType::LeftClick), std::nullopt),
              std::unexpected(InputError::ScreenSizeUnavailable));
    EXPECT_TRUE(injector.calls.empty());
  }
}

// The drag rows show the hold at work. While the button is held, another down only moves the
// pointer. An up sends its release whether or not a hold is known. A click ends with a release of
// the same button, so it also ends the hold, and the next drag down has to press again.
TEST(InputInjectionMouse, EachVariantGivesItsRecordsAfterTheMove) {
  struct Case {
    const char* name;
    std::vector<MouseEvent> events;
    Calls want;
  } cases[] = {
      {"move", {mouse_event(MouseEventType::Move)}, {"move 960 540"}},
      {"left click",
       {mouse_event(MouseEventType::LeftClick)},
       {"move 960 540", "left down", "left up"}},
      {"right click",
       {mouse_event(MouseEventType::RightClick)},
       {"move 960 540", "right down", "right up"}},
      {"middle click",
       {mouse_event(MouseEventType::MiddleClick)},
       {"move 960 540", "middle down", "middle up"}},
      {"double click",
       {mouse_event(MouseEventType::DoubleClick)},
       {"move 960 540", "left down", "left up", "left down", "left up"}},
      {"drag: down twice presses once, up twice releases twice",
       {drag_event(true), drag_event(true), drag_event(false), drag_event(false)},
       {"move 0 0", "left down", "move 0 0", "move 0 0", "left up", "move 0 0", "left up"}},
      {"a click after a drag down clears the hold",
       {drag_event(true), mouse_event(MouseEventType::LeftClick, 0, 0), drag_event(true)},
       {"move 0 0", "left down", "move 0 0", "left down", "left up", "move 0 0", "left down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new injector and a new RemoteInput for each case, since a hold left by one row would
    // change the next.
    platform::FakeInputInjector injector;
    RemoteInput input(injector);
    for (const auto& e : c.events) EXPECT_TRUE(input.apply_mouse_event(true, e, std::nullopt));
    EXPECT_EQ(injector.calls, c.want);
  }
}

TEST(InputInjectionMouse, RefusedOrFailingEventsStopWhereTheyFail) {
  platform::FakeInputInjector injector;
  RemoteInput input(injector);
  // Permission is checked ahead of everything else, for mouse and keyboard alike.
  EXPECT_EQ(input.apply_mouse_event(false, mouse_event(MouseEventType::LeftClick), std::nullopt),
            std::unexpected(InputError::PermissionDenied));
  EXPECT_EQ(input.apply_keyboard_event(false, key_event(KeyboardEventType::KeyDown, "KeyA")),
            std::unexpected(InputError::PermissionDenied));
  EXPECT_TRUE(injector.calls.empty()) << "not even the move";

  injector.fail_from = 1;  // the move goes, the press fails
  EXPECT_EQ(input.apply_mouse_event(true, mouse_event(MouseEventType::DoubleClick), std::nullopt),
            std::unexpected(InputError::InjectFailed));
  // The failing press is itself in the log, and the three records that would complete the double
  // click are not sent.
  EXPECT_EQ(injector.calls, (Calls{"move 960 540", "left down"}));
}

// A notch is 120 units, and what does not fill one is carried to the next event. The huge turn
// fits a carry held at ten notches, 1200 units: the next 120 makes 1320, of which ten notches go
// out and 120 stay, and the last 120 makes two. On reversal the carry must go: 90 - 120 would
// leave -30 and no notch, where the user expects one.
TEST(InputInjectionWheel, AtMostTenNotchesPerEventAndTheRemainderCarries) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> deltas;
    std::vector<int> notches;  // signed: positive away from the user
  } cases[] = {
      {"one notch each way", {120, -120}, {1, -1}},
      {"half notches add up", {60, 60, 60, 60}, {0, 1, 0, 1}},
      {"a huge turn is capped and its carry bounded", {2147483647, 120, 120}, {10, 10, 2}},
      {"the most negative turn", {-2147483647 - 1}, {-10}},
      {"reversing drops the carry", {90, -120}, {0, -1}},
      {"three notches at once", {360}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeInputInjector injector;
    RemoteInput input(injector);
    for (std::size_t i = 0; i < c.deltas.size(); ++i) {
      // Only the log is cleared between the deltas; the RemoteInput stays, because the carry lives
      // in it.
      injector.calls.clear();
      ASSERT_TRUE(input.apply_mouse_event(true, wheel_event(c.deltas[i]), std::nullopt));
      const int n = c.notches[i];
      // The pointer moves even when the turn is too small for a notch.
      Calls want{"move 0 0"};
      const std::string button = n > 0 ? "wheel-up" : "wheel-down";
      // A notch is a press and a release of a wheel button, so ten notches make twenty records
      // after the move.
      for (int k = 0; k < std::abs(n); ++k) {
        want.push_back(button + " down");
        want.push_back(button + " up");
      }
      EXPECT_EQ(injector.calls, want) << "event " << i;
    }
  }
}

// An empty want stands for a code that has no scancode. Codes are compared with their case, so
// "Keya" and "keyA" fail. Function keys may have leading zeros, as in F0012 for F12, but must lie
// within 1 to 24: F24 is 183 + 11 = 194, while F0 and F25 have none.
TEST(InputInjectionKeys, TableNamesThePhysicalKey) {
  struct Case {
    const char* code;
    std::optional<platform::ScanCode> want;
  } cases[] = {
      {"KeyA", 30},       {"KeyQ", 16},      {"KeyM", 50},         {"KeyZ", 44},
      {"Keya", {}},       {"keyA", {}},      {"Digit1", 2},        {"Digit0", 11},
      {"F1", 59},         {"F01", 59},       {"F10", 68},          {"F11", 87},
      {"F0012", 88},      {"F13", 183},      {"F24", 194},         {"F0", {}},
      {"F25", {}},        {"F", {}},         {"F1a", {}},          {"Numpad0", 82},
      {"Numpad1", 79},    {"Numpad9", 73},   {"NumpadEnter", 96},  {"NumpadEqual", {}},
      {"Enter", 28},      {"ShiftLeft", 42}, {"ShiftRight", 54},   {"ControlRight", 97},
      {"AltLeft", 56},    {"AltRight", 100}, {"MetaLeft", 125},    {"OSLeft", 125},
      {"MetaRight", 126}, {"OSRight", 126},  {"ContextMenu", 127}, {"Delete", 111},
      {"Backquote", 41},  {"Quote", 40},     {"Backslash", 43},    {"IntlBackslash", 86},
      {"IntlRo", {}},     {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(scancode_for_code(c.code), c.want);
  }
}

// Two codes sharing a scancode by mistake would make one key act as another, and a lookup of
// single codes might not reveal it.
TEST(InputInjectionKeys, EveryCodeOfTheTableHasAKeyOfItsOwnExceptTheOsTwins) {
  std::vector<std::string> codes;
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) {
    codes.push_back(std::string("Digit") + c);
    codes.push_back(std::string("Numpad") + c);
  }
  for (int n = 1; n <= 24; ++n) codes.push_back("F" + std::to_string(n));
  // Named keys are listed by hand, so a key added to the table is covered only once it is added
  // here too. The OS names are left out because they share their scancodes on purpose.
  for (const char* code : {"NumpadMultiply", "NumpadAdd",   "NumpadSubtract", "NumpadDecimal",
                           "NumpadDivide",   "NumpadEnter", "Backspace",      "Tab",
                           "Enter",          "Pause",       "CapsLock",       "Escape",
                           "Space",          "PageUp",      "PageDown",       "End",
                           "Home",           "ArrowLeft",   "ArrowUp",        "ArrowRight",
                           "ArrowDown",      "PrintScreen", "Insert",         "Delete",
                           "ShiftLeft",      "ShiftRight",  "ControlLeft",    "ControlRight",
                           "AltLeft",        "AltRight",    "MetaLeft",       "MetaRight",
                           "ContextMenu",    "NumLock",     "ScrollLock",     "Semicolon",
                           "Equal",          "Comma",       "Minus",          "Period",
                           "Slash",          "Backquote",   "BracketLeft",    "Backslash",
                           "BracketRight",   "Quote",       "IntlBackslash"}) {
    codes.emplace_back(code);
  }
  std::map<platform::ScanCode, std::string> seen;
  for (const auto& code : codes) {
    const auto scancode = scancode_for_code(code);
    ASSERT_TRUE(scancode) << code;
    // If the scancode is already there, emplace changes nothing and returns the existing entry,
    // which lets the message name both codes.
    const auto [at, fresh] = seen.emplace(*scancode, code);
    EXPECT_TRUE(fresh) << code << " and " << at->second << " share " << *scancode;
  }
  EXPECT_EQ(scancode_for_code("OSLeft"), scancode_for_code("MetaLeft"));
  EXPECT_EQ(scancode_for_code("OSRight"), scancode_for_code("MetaRight"));
}

// A key can fail in two places with the same error: ShiftRight has a scancode that the injector
// refuses, while IntlRo has none in the table. Neither leaves a record in the log.
TEST(InputInjectionKeys, KeysPressTheHostsKeyAtThatPlace) {
  platform::FakeInputInjector injector;
  injector.missing_keys = {54};  // no right Shift on this keymap
  RemoteInput input(injector);
  EXPECT_TRUE(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "KeyA")));
  EXPECT_TRUE(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyUp, "KeyA")));
  EXPECT_TRUE(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "AltRight")));
  EXPECT_EQ(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "ShiftRight")),
            std::unexpected(InputError::InjectFailed));
  EXPECT_EQ(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "IntlRo")),
            std::unexpected(InputError::InjectFailed));
  EXPECT_EQ(injector.calls, (Calls{"key 30 down", "key 30 up", "key 100 down"}));
}

// Text is sent by character, not by key, so it does not depend on where a letter sits on the
// keyboard. Tab, CR and LF are the exceptions, pressed as the Tab (15) and Enter (28) keys. CR and
// LF are not joined, so a Windows line break gives two Enters.
TEST(InputInjectionText, CharactersAreTypedWithTabAndLineBreaksAsKeys) {
  struct Case {
    const char* name;
    std::string text;
    Calls want;
  } cases[] = {
      {"letters and a tab", "x\ty", {"char 0x78", "key 15 down", "key 15 up", "char 0x79"}},
      {"CR LF is two Enters", "\r\n", {"key 28 down", "key 28 up", "key 28 down", "key 28 up"}},
      {"Turkish letter", "ğ", {"char 0x11f"}},
      {"a character beyond the BMP is one character, not two surrogates",
       "a\U0001F600",
       {"char 0x61", "char 0x1f600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeInputInjector injector;
    RemoteInput input(injector);
    EXPECT_TRUE(input.apply_keyboard_event(true, text_event(c.text)));
    EXPECT_EQ(injector.calls, c.want);
  }

  platform::FakeInputInjector injector;
  // Calls count from 0, so "a" goes through, "b" is logged and fails, and "c" is not attempted.
  injector.fail_from = 1;
  RemoteInput input(injector);
  EXPECT_EQ(input.apply_keyboard_event(true, text_event("abc")),
            std::unexpected(InputError::InjectFailed));
  EXPECT_EQ(injector.calls, (Calls{"char 0x61", "char 0x62"})) << "stops at the failure";
}

TEST(InputInjectionRelease, TheEndLetsGoOfEverythingHeldOnce) {
  platform::FakeInputInjector injector;
  {
    // Lives in an inner block so that its destructor runs before the log is checked; the
    // destructor is what releases the held input.
    RemoteInput input(injector);
    ASSERT_TRUE(input.apply_mouse_event(true, drag_event(true), std::nullopt));
    ASSERT_TRUE(
        input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "ControlLeft")));
    ASSERT_TRUE(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "KeyC")));
    // A second down without an up, as a repeating key sends it, must still lead to a single
    // release.
    ASSERT_TRUE(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "KeyC")));
    ASSERT_TRUE(
        input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "ShiftLeft")));
    // Already released here, so Shift must not appear among the final releases.
    ASSERT_TRUE(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyUp, "ShiftLeft")));
    // Drops the records of the presses, leaving only what the destructor sends.
    injector.calls.clear();
  }
  // Sorting leaves the order of the releases open; the check is that each held key and the button
  // is released exactly once.
  std::sort(injector.calls.begin(), injector.calls.end());
  EXPECT_EQ(injector.calls, (Calls{"key 29 up", "key 46 up", "left up"}));
}

TEST(InputInjectionRelease, ReleasesEndTheHoldForTheNextDragAndCarry) {
  platform::FakeInputInjector injector;
  RemoteInput input(injector);
  ASSERT_TRUE(input.apply_mouse_event(true, drag_event(true), std::nullopt));
  // Half a notch: nothing is sent but the move, and 60 units stay in the carry.
  ASSERT_TRUE(input.apply_mouse_event(true, wheel_event(60), std::nullopt));
  input.release_all();
  input.release_all();  // nothing held any more: nothing sent
  injector.calls.clear();
  ASSERT_TRUE(input.apply_mouse_event(true, drag_event(true), std::nullopt));
  // With the earlier 60 still carried, this would complete a notch and add wheel records to the
  // log.
  ASSERT_TRUE(input.apply_mouse_event(true, wheel_event(60), std::nullopt));
  EXPECT_EQ(injector.calls, (Calls{"move 0 0", "left down", "move 0 0"}))
      << "the new drag presses and the old half notch is gone";

  // A release the desktop refused is tried again at the end.
  injector.fail_from = injector.calls.size() + 1;
  EXPECT_FALSE(input.apply_mouse_event(true, drag_event(false), std::nullopt));
  injector.fail_from.reset();
  injector.calls.clear();
  // The refused release left the button marked as held, which is why there is still something to
  // send.
  input.release_buttons();
  EXPECT_EQ(injector.calls, (Calls{"left up"}));
}

}  // namespace
}  // namespace hv::input_control
