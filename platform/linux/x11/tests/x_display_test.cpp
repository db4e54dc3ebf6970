#include "platform/linux/x11/x_display.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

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

// The X extension libraries make each extension's process-wide record on the first call
// into it, and libXi frees its record again when its last display closes, taking no lock
// for either. Threads of a fresh process that open and close the screen and the input
// injector at the same moment must neither lose a record (a leak that the sanitizer build
// reports as the process ends) nor use one that is being freed.
TEST(X11Display, ThreadsOpeningDisplaysAtOnceKeepEachExtensionRecord) {
  auto server = testing::XvfbServer::start(320, 240);
  ASSERT_TRUE(server) << "Xvfb did not start";
  const std::string name = server->display();
  constexpr int kProcesses = 20;
  constexpr int kThreads = 4;
  constexpr int kOpens = 5;
  for (int process = 0; process < kProcesses; ++process) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> opened{true};
      std::latch start(kThreads);
      {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kOpens; ++i) {
              auto screen = open_x_screen(name);
              auto injector = open_xtest_injector(name);
              if (!screen || !injector) opened = false;
            }
          });
        }
      }
      // Not _exit: the sanitizer build looks for leaks as the process exits.
      std::exit(opened ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "process " << process << " died of signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "process " << process;
  }
}

TEST(X11Display, MissingDisplayIsAnError) {
  auto display = XDisplay::open(":987654");
  ASSERT_FALSE(display);
  EXPECT_NE(display.error().find(":987654"), std::string::npos);
}

}  // namespace
}  // namespace hv::platform::x11
