#include "platform/linux/x11/x_display.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/linux/x11/x_screen.hpp"
#include "platform/linux/x11/xtest_injector.hpp"
#include "testing/xvfb.hpp"

// Xlib defines macros (None, Bool) that clash with GoogleTest: it comes last.
#include <X11/Xlib.h>

namespace hv::platform::x11 {
namespace {

TEST(X11Display, OpensAndTurnsErrorsIntoResults) {
  auto server = testing::XvfbServer::start(640, 480);
  ASSERT_TRUE(server) << "Xvfb did not start";
  auto display = XDisplay::open(server->display());
  ASSERT_TRUE(display) << display.error();
  Display* d = display->get();
  EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 640);

  {
    XErrorTrap trap(*display);
    XWindowAttributes attributes;
    XGetWindowAttributes(d, 0x7fffff, &attributes);  // no such window
    auto error = trap.finish();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("BadWindow"), std::string::npos) << *error;
  }
  {
    XErrorTrap trap(*display);
    XSync(d, False);
    EXPECT_FALSE(trap.finish());
  }
  // An error outside any trap is dropped instead of ending the process.
  XWindowAttributes attributes;
  XGetWindowAttributes(d, 0x7ffffe, &attributes);
  XSync(d, False);
  SUCCEED();
}

// The server goes away under open connections: every call fails with the lost
// connection's text instead of Xlib ending the process, and the connections still close.
TEST(X11Display, ServerThatGoesAwayFailsCallsInsteadOfEndingTheProcess) {
  auto server = testing::XvfbServer::start(320, 240);
  ASSERT_TRUE(server) << "Xvfb did not start";
  auto display = XDisplay::open(server->display());
  ASSERT_TRUE(display) << display.error();
  auto screen = open_x_screen(server->display());
  ASSERT_TRUE(screen) << screen.error();
  auto injector = open_xtest_injector(server->display());
  ASSERT_TRUE(injector) << injector.error();
  const ScreenArea whole{0, 0, 320, 240};
  auto fast = (*screen)->open_fast_capture(whole);
  ASSERT_TRUE(fast) << fast.error();
  ASSERT_TRUE((*fast)->acquire(std::chrono::milliseconds(0)));
  ASSERT_TRUE((*screen)->monitors());
  EXPECT_TRUE((*screen)->connected());
  EXPECT_TRUE((*injector)->connected());
  EXPECT_FALSE(display->lost());

  server->stop(SIGKILL);

  const std::string lost(kConnectionLost);
  auto monitors = (*screen)->monitors();
  ASSERT_FALSE(monitors);
  EXPECT_EQ(monitors.error(), lost);
  EXPECT_FALSE((*screen)->connected());
  EXPECT_EQ((*fast)->acquire(std::chrono::milliseconds(0)).error(), lost);
  EXPECT_EQ((*screen)->capture_area(whole).error(), lost);
  EXPECT_EQ((*screen)->cursor().error(), lost);
  EXPECT_EQ((*screen)->open_fast_capture(whole).error(), lost);

  EXPECT_FALSE((*injector)->move_pointer(10, 10));
  EXPECT_FALSE((*injector)->connected());
  EXPECT_FALSE((*injector)->primary_screen());
  EXPECT_FALSE((*injector)->press_button(PointerButton::Left, true));
  EXPECT_FALSE((*injector)->type_character(U'ş'));

  {
    XErrorTrap trap(*display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display->get(), DefaultRootWindow(display->get()), &attributes);
    EXPECT_EQ(trap.finish(), lost);
  }
  EXPECT_TRUE(display->lost());
  // Closing a lost connection is all that is left to do with it.
  fast->reset();
  screen->reset();
  injector->reset();
}

TEST(X11Display, MissingDisplayIsAnError) {
  auto display = XDisplay::open(":987654");
  ASSERT_FALSE(display);
  EXPECT_NE(display.error().find(":987654"), std::string::npos);
}

}  // namespace
}  // namespace hv::platform::x11
