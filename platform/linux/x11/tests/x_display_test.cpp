#include "platform/linux/x11/x_display.hpp"

#include <gtest/gtest.h>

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
    XErrorTrap trap(d);
    XWindowAttributes attributes;
    XGetWindowAttributes(d, 0x7fffff, &attributes);  // no such window
    auto error = trap.finish();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("BadWindow"), std::string::npos) << *error;
  }
  {
    XErrorTrap trap(d);
    XSync(d, False);
    EXPECT_FALSE(trap.finish());
  }
  // An error outside any trap is dropped instead of ending the process.
  XWindowAttributes attributes;
  XGetWindowAttributes(d, 0x7ffffe, &attributes);
  XSync(d, False);
  SUCCEED();
}

TEST(X11Display, MissingDisplayIsAnError) {
  auto display = XDisplay::open(":987654");
  ASSERT_FALSE(display);
  EXPECT_NE(display.error().find(":987654"), std::string::npos);
}

}  // namespace
}  // namespace hv::platform::x11
