// The operator's input commands, the sender thread, a real loopback link and the host's
// receive thread, with a recording injector on the host.
#include "desktop/media/tests/input_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/message_tags.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/input_commands.hpp"
#include "input_control/frames.hpp"
#include "platform/fake/fake_input_injector.hpp"
#include "shell/bridge.hpp"
#include "testing/command_call.hpp"
#include "testing/input_events.hpp"
#include "testing/log_capture.hpp"

namespace hv::desktop {
namespace {

using input_control::KeyboardEvent;
using input_control::KeyboardEventType;
using input_control::MouseEvent;
using input_control::MouseEventType;
using Calls = std::vector<std::string>;
using hv::testing::drag_event;
using hv::testing::key_event;
using hv::testing::mouse_event;
using hv::testing::text_event;

// Three bytes are too short for any four-byte tag, so the host's thread forwards them to
// `to_stream` instead of treating them as input.
const std::vector<std::uint8_t> kMarker = {'E', 'N', 'D'};

// Input frames sent directly, in order with the marker.
void send_mouse_frame(testing::InputLink& link, const MouseEvent& event) {
  // The encoder's result is dereferenced unchecked, so pass only events that can be framed; a code
  // such as "Key-A" cannot.
  ASSERT_TRUE(link.send_raw(*input_control::encode_mouse_frame(event)));
}
void send_key_frame(testing::InputLink& link, const KeyboardEvent& event) {
  ASSERT_TRUE(link.send_raw(*input_control::encode_keyboard_frame(event)));
}

// Sends the marker after the frames sent directly and waits until the host forwarded
// it: every one of them has then been handled.
void settle(testing::InputLink& link) {
  ASSERT_TRUE(link.send_raw(kMarker));
  ASSERT_TRUE(testing::eventually([&] {
    // Whatever was forwarded before the marker is popped and discarded here, so a test that
    // inspects forwarded messages must not call this first.
    while (auto m = link.to_stream->pop()) {
      if (*m == kMarker) return true;
    }
    return false;
  }));
}

TEST(InputLink, OperatorCommandsReachTheHostsDesktopAndTheEndReleasesWhatIsHeld) {
  testing::InputLink link;
  // open() asserts inside a void function, which ends only open() itself; this wrapper also ends
  // the test, so nothing runs on a half-built link.
  ASSERT_NO_FATAL_FAILURE(link.open());
  // The locked recorder is needed because wait_for_calls() reads the calls while the host's thread
  // is still adding to them.
  auto injector = std::make_shared<testing::SharedRecorder>();
  **link.capture_rect->lock() = screen_capture::CaptureRect{100, 0, 801, 601};
  link.start_host(injector);

  shell::CommandRegistry registry;
  register_commands(registry, link.operator_app.handle());
  const AppHandle& op = link.operator_app.handle();
  ASSERT_TRUE(hv::testing::call_command(registry, "send_mouse_event",
                                        R"({"event":{"type":"leftClick","x":0.5,"y":0.25}})"));
  // No release follows this press, nor the ControlLeft press below, so both are still held when
  // the host's thread ends.
  ASSERT_TRUE(send_mouse_event(op, drag_event(true)));
  // A code that cannot be framed is accepted by the command and dropped by the sender,
  // which goes on with the next event.
  ASSERT_TRUE(send_keyboard_event(op, key_event(KeyboardEventType::KeyDown, "Key-A")));
  ASSERT_TRUE(hv::testing::call_command(registry, "send_keyboard_event",
                                        R"({"event":{"type":"keyDown","code":"ControlLeft"}})"));
  // One text event with two characters; the second lies beyond U+FFFF and must still arrive as a
  // single character, not as two surrogates.
  ASSERT_TRUE(send_keyboard_event(op, text_event("ğ\U0001F600")));
  // A refused argument never reaches the queue.
  auto bad = hv::testing::call_command(registry, "send_mouse_event",
                                       R"({"event":{"type":"Move","x":0,"y":0}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("`event`"), std::string::npos) << bad.error();
  // Eight of the ten expected calls: three for the click, two for the drag, one for the key and
  // two for the text. The two releases come only when the thread ends.
  ASSERT_TRUE(injector->wait_for_calls(8));
  EXPECT_GT(link.activity->last_message_unix_ms.load(), 0u);
  link.stop_host();
  // The click lands at x = 100 + 0.5 * 800 = 500 and y = 0.25 * 600 = 150, relative to the shared
  // area. The last two entries are the releases made at the end.
  EXPECT_EQ(injector->calls(),
            (Calls{"move 500 150", "left down", "left up", "move 100 0", "left down", "key 29 down",
                   "char 0x11f", "char 0x1f600", "left up", "key 29 up"}));
}

TEST(InputLink, DispatchByMagicAndLength) {
  testing::InputLink link;
  ASSERT_NO_FATAL_FAILURE(link.open());
  // No lock is needed here, since the calls are read only after stop_host() has joined the thread.
  auto injector = std::make_shared<platform::FakeInputInjector>();
  link.start_host(injector);
  const std::vector<std::uint8_t> bye = {'H', 'V', 'B', 'Y'};
  const std::vector<std::uint8_t> bye_and_more = {'H', 'V', 'B', 'Y', 0};
  const std::vector<std::uint8_t> short_message = {'H', 'V', 'M'};
  const std::vector<std::uint8_t> bare_mouse = {'H', 'V', 'M', '1'};
  const std::vector<std::uint8_t> other = {'R', 'C', 'H', '1', '{', '}'};
  // The exact four-byte goodbye goes last: once its flag is seen, the messages sent before it have
  // been handled and the queue can be read without waiting.
  for (const auto* m : {&bye_and_more, &short_message, &bare_mouse, &other, &bye}) {
    ASSERT_TRUE(link.send_raw(*m));
  }
  ASSERT_TRUE(testing::eventually([&] { return link.activity->bye_received.load(); }));
  std::vector<std::vector<std::uint8_t>> forwarded;
  while (auto m = link.to_stream->pop()) forwarded.push_back(*m);
  // A goodbye with an extra byte is no goodbye and is forwarded. The bare mouse tag is claimed as
  // input, so it is neither forwarded nor injected.
  EXPECT_EQ(forwarded,
            (std::vector<std::vector<std::uint8_t>>{bye_and_more, short_message, other}));
  link.stop_host();
  EXPECT_TRUE(injector->calls.empty());
}

TEST(InputLink, InputWaitsForPermissionAndVerificationAndNeverLogsKeys) {
  testing_support::LogCapture logs("debug");
  testing::InputLink link;
  ASSERT_NO_FATAL_FAILURE(link.open());
  auto injector = std::make_shared<platform::FakeInputInjector>();
  link.mouse->store(false);
  link.verified->store(false);
  link.start_host(injector);
  send_mouse_frame(link, mouse_event(MouseEventType::LeftClick, 0, 0));
  send_key_frame(link, key_event(KeyboardEventType::KeyDown, "KeyQ"));
  // Settling before the flag changes makes sure both frames were judged while verification was
  // still off.
  ASSERT_NO_FATAL_FAILURE(settle(link));
  link.verified->store(true);
  send_key_frame(link, key_event(KeyboardEventType::KeyDown, "KeyW"));
  // This code can be framed and is permitted, but the injector cannot apply it, which gives the
  // third log entry.
  send_key_frame(link, key_event(KeyboardEventType::KeyDown, "IntlRo"));
  ASSERT_NO_FATAL_FAILURE(settle(link));
  // Taking the keyboard away lets go of the held key at once.
  link.keyboard->store(false);
  ASSERT_NO_FATAL_FAILURE(settle(link));
  // This frame is refused and gives the fourth log entry; the "key 17 up" expected below comes
  // from the host letting go, not from here.
  send_key_frame(link, key_event(KeyboardEventType::KeyUp, "KeyW"));
  ASSERT_NO_FATAL_FAILURE(settle(link));
  link.stop_host();

  EXPECT_EQ(injector->calls, (Calls{"key 17 down", "key 17 up"}));
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& e : logs.events("hv_desktop::stream")) {
    logged.emplace_back(e.find("message")->text(), e.find("error")->text());
    // The whole event is searched, so a key code in an unexpected field is found too. The search
    // is case-sensitive and does not trip over "keyboard".
    EXPECT_EQ(core::write_json(e).find("Key"), std::string::npos) << core::write_json(e);
  }
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{
                        {"mouse event ignored", "girdi izni kapalı"},
                        {"keyboard event ignored", "girdi izni kapalı"},
                        {"keyboard event ignored", "girdi olayı uygulanamadı"},
                        {"keyboard event ignored", "girdi izni kapalı"},
                    }));
}

TEST(InputLink, TheHostThreadEndsWhenTheStreamThreadIsGone) {
  testing::InputLink link;
  ASSERT_NO_FATAL_FAILURE(link.open());
  auto injector = std::make_shared<platform::FakeInputInjector>();
  // Closed before the thread starts, so the first message that has to be forwarded fails. Input
  // does not pass through this queue and is still applied.
  link.to_stream->close();
  link.start_host(injector);
  send_mouse_frame(link, drag_event(true));
  ASSERT_TRUE(link.send_raw(kMarker));
  // The marker cannot be forwarded: the thread ends by itself and lets go of the button.
  ASSERT_TRUE(testing::eventually([&] { return link.host_ended.load(); }));
  link.stop_host();
  EXPECT_EQ(injector->calls, (Calls{"move 0 0", "left down", "left up"}));
}

}  // namespace
}  // namespace hv::desktop
