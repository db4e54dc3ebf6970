// Remote input end to end: the operator's commands, the sender thread, a loopback link,
// the host's receive thread and XTest on a private X server.
#include <gtest/gtest.h>

#include "desktop/commands/input_commands.hpp"
#include "desktop/media/tests/input_link.hpp"
#include "platform/linux/x11/x_display.hpp"
#include "platform/linux/x11/xtest_injector.hpp"
#include "testing/input_events.hpp"
#include "testing/xvfb.hpp"

// Xlib defines macros (None, Bool) that clash with GoogleTest: it comes last.
#include "testing/x_input_state.hpp"

namespace hv::desktop {
namespace {

using input_control::KeyboardEvent;
using input_control::KeyboardEventType;
using input_control::MouseEvent;
using input_control::MouseEventType;

using hv::testing::any_key_down;
using hv::testing::PointerState;

PointerState pointer(Display* d) { return hv::testing::query_pointer(d); }

TEST(InputEndToEnd, OperatorInputMovesTheHostsPointerAndNothingStaysHeldAfterTheEnd) {
  auto server = hv::testing::XvfbServer::start(800, 600);
  ASSERT_TRUE(server) << "Xvfb did not start";
  auto probe = platform::x11::XDisplay::open(server->display());
  ASSERT_TRUE(probe) << probe.error();
  Display* d = probe->get();
  auto injector = platform::x11::open_xtest_injector(server->display());
  ASSERT_TRUE(injector) << injector.error();

  testing::InputLink link;
  ASSERT_NO_FATAL_FAILURE(link.open());
  // The stream shows the right half of the screen.
  **link.capture_rect->lock() = screen_capture::CaptureRect{400, 0, 400, 600};
  link.start_host(std::shared_ptr<platform::InputInjector>(std::move(*injector)));
  const AppHandle& op = link.operator_app.handle();

  ASSERT_TRUE(send_mouse_event(op, hv::testing::mouse_event(MouseEventType::Move)));
  ASSERT_TRUE(testing::eventually([&] {
    const PointerState p = pointer(d);
    return p.x == 600 && p.y == 300;
  })) << "pointer at "
      << pointer(d).x << "," << pointer(d).y;

  ASSERT_TRUE(send_mouse_event(op, hv::testing::drag_event(true, 0.5f, 0.5f)));
  ASSERT_TRUE(
      send_keyboard_event(op, hv::testing::key_event(KeyboardEventType::KeyDown, "ShiftLeft")));
  ASSERT_TRUE(testing::eventually(
      [&] { return (pointer(d).mask & (Button1Mask | ShiftMask)) == (Button1Mask | ShiftMask); }));
  EXPECT_TRUE(any_key_down(d));

  // The session ends with the button and the key still down on the operator's side.
  link.stop_host();
  EXPECT_EQ(pointer(d).mask & (Button1Mask | ShiftMask), 0u);
  EXPECT_FALSE(any_key_down(d));
}

}  // namespace
}  // namespace hv::desktop
