// Remote input end to end: the operator's commands, the sender thread, a loopback link,
// the host's receive thread and XTest on a private X server.
#include <gtest/gtest.h>

#include "desktop/commands/input_commands.hpp"
#include "desktop/media/tests/input_link.hpp"
#include "platform/linux/x11/x_display.hpp"
#include "platform/linux/x11/xtest_injector.hpp"
#include "testing/xvfb.hpp"

// Xlib defines macros (None, Bool) that clash with GoogleTest: it comes last.
#include <X11/Xlib.h>

namespace hv::desktop {
namespace {

using input_control::KeyboardEvent;
using input_control::KeyboardEventType;
using input_control::MouseEvent;
using input_control::MouseEventType;

struct PointerState {
  int x = -1, y = -1;
  unsigned int mask = 0;
};
PointerState pointer(Display* d) {
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  PointerState p;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
  return p;
}
bool any_key_down(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
}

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

  MouseEvent move;
  move.x = 0.5f;
  move.y = 0.5f;
  ASSERT_TRUE(send_mouse_event(op, move));
  ASSERT_TRUE(testing::eventually([&] {
    const PointerState p = pointer(d);
    return p.x == 600 && p.y == 300;
  })) << "pointer at " << pointer(d).x << "," << pointer(d).y;

  MouseEvent drag = move;
  drag.type = MouseEventType::Drag;
  drag.down = true;
  ASSERT_TRUE(send_mouse_event(op, drag));
  KeyboardEvent shift;
  shift.type = KeyboardEventType::KeyDown;
  shift.code = "ShiftLeft";
  ASSERT_TRUE(send_keyboard_event(op, shift));
  ASSERT_TRUE(testing::eventually([&] {
    return (pointer(d).mask & (Button1Mask | ShiftMask)) == (Button1Mask | ShiftMask);
  }));
  EXPECT_TRUE(any_key_down(d));

  // The session ends with the button and the key still down on the operator's side.
  link.stop_host();
  EXPECT_EQ(pointer(d).mask & (Button1Mask | ShiftMask), 0u);
  EXPECT_FALSE(any_key_down(d));
}

}  // namespace
}  // namespace hv::desktop
