/*
 * Checks what operator input is sent, when it is refused, and how long its sender lives. Short
 * text specs become input items, so a batch and its expected result can be compared as lists. The
 * command test fills in the viewer state first and then sends one mouse and one keyboard event
 * against it. The last test holds only a weak reference to the state while a sender runs.
 */
#include "desktop/media/input_sender.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands/input_commands.hpp"
#include "desktop/state/shared_state.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using input_control::KeyboardEvent;
using input_control::KeyboardEventType;
using input_control::MouseEvent;
using input_control::MouseEventType;

KeyboardEvent key_a() {
  KeyboardEvent e;
  e.code = "KeyA";
  return e;
}

// "M<x>" for a move at x, "D+"/"D-" for a drag, "K" for a key, "W" for a wheel turn.
InputItem item(const std::string& spec) {
  MouseEvent mouse;
  switch (spec[0]) {
    case 'M':
      // The digit counts tenths, so "M3" gives x = 0.3; moves with different digits compare
      // unequal and show which one survived.
      mouse.x = static_cast<float>(spec[1] - '0') / 10;
      return mouse;
    case 'D':
      mouse.type = MouseEventType::Drag;
      mouse.down = spec[1] == '+';
      return mouse;
    case 'W':
      mouse.type = MouseEventType::Wheel;
      mouse.delta = 120;
      return mouse;
    // "K" ends up here, and so does any letter without a case of its own.
    default:
      return key_a();
  }
}

std::vector<InputItem> items(const std::vector<std::string>& specs) {
  std::vector<InputItem> out;
  for (const auto& s : specs) out.push_back(item(s));
  return out;
}

TEST(InputSenderBatch, RunsOfMovesShrinkToTheirLastMove) {
  struct Case {
    const char* name;
    std::vector<std::string> batch;
    std::vector<std::string> sent;
  } cases[] = {
      {"three moves send the third", {"M1", "M2", "M3"}, {"M3"}},
      {"moves around drags", {"M1", "D+", "M2", "M3", "D-"}, {"M1", "D+", "M3", "D-"}},
      {"a key keeps the moves on both sides", {"M1", "K", "M2"}, {"M1", "K", "M2"}},
      {"wheel turns are never merged", {"W", "W", "M1", "M2", "W"}, {"W", "W", "M2", "W"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In "M1 D+ M2 M3 D-" only M2 goes: M3 follows it directly, while the drag ends M1's run.
    EXPECT_EQ(thin_moves(items(c.batch)), items(c.sent));
  }
}

TEST(InputSenderCommands, RefusedUnlessTheOpenEncryptedSessionGrantsTheInput) {
  struct Case {
    const char* name;
    bool session;
    bool encrypted;
    bool mouse;
    bool keyboard;
    bool mouse_ok;
    bool keyboard_ok;
  } cases[] = {
      {"no session", false, true, true, true, false, false},
      {"channel not encrypted yet", true, false, true, true, false, false},
      {"mouse only", true, true, true, false, true, false},
      {"keyboard only", true, true, false, true, false, true},
      {"both", true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, so that a sender started by an accepted event is not still there in
    // the next.
    testing::TestApp t;
    {
      // The guard's scope closes before the commands run, so they do not meet a lock this thread
      // still holds.
      auto viewer = lock_viewer_state(t.s());
      ASSERT_TRUE(viewer);
      if (c.session) (*viewer)->session_id = "s-1";
      (*viewer)->channel_encrypted = c.encrypted;
      (*viewer)->granted.mouse = c.mouse;
      (*viewer)->granted.keyboard = c.keyboard;
    }
    auto mouse = send_mouse_event(t.handle(), MouseEvent{});
    auto keyboard = send_keyboard_event(t.handle(), key_a());
    EXPECT_EQ(mouse.has_value(), c.mouse_ok);
    EXPECT_EQ(keyboard.has_value(), c.keyboard_ok);
    // A missing session, an unencrypted channel and a missing grant all give the same error.
    if (!mouse) {
      EXPECT_EQ(mouse.error(), kMouseControlOff);
    }
    if (!keyboard) {
      EXPECT_EQ(keyboard.error(), kKeyboardControlOff);
    }
    // Only an accepted event starts the sender.
    EXPECT_EQ(**t.s().input_sender.lock() != nullptr, c.mouse_ok || c.keyboard_ok);
  }

  testing::TestApp host_only(core::AppKind::Client);
  EXPECT_EQ(send_mouse_event(host_only.handle(), MouseEvent{}).error(), kNotViewer);
  testing::TestApp poisoned;
  poisoned.s().viewer_part->poison();
  EXPECT_EQ(send_keyboard_event(poisoned.handle(), KeyboardEvent{}).error(), kViewerLockFailed);
}

TEST(InputSenderThread, EndsWithTheState) {
  std::weak_ptr<AppState> gone;
  {
    testing::TestApp t;
    gone = t.state;
    // No session or grant is set here: queueing directly starts the sender without the checks the
    // commands make.
    queue_input_event(t.handle(), item("M1"));
    // Without a running sender the check below would prove nothing.
    ASSERT_TRUE(**t.s().input_sender.lock());
  }
  EXPECT_TRUE(gone.expired()) << "the sender thread does not keep the state alive";
}

}  // namespace
}  // namespace hv::desktop
