// The window toolkit's X server going away while the program runs: the process goes on,
// and the clipboard says the display is gone. A test program of its own, since the
// toolkit opens its display once per process and this one ends it.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "platform/linux/gtk/gtk_clipboard.hpp"
#include "platform/linux/gtk/gtk_main_thread.hpp"
#include "testing/gtk_test_display.hpp"
#include "testing/xvfb.hpp"

namespace hv::platform::gtk {
namespace {

TEST(GtkDisplayLossTest, ProcessOutlivesTheToolkitsXServer) {
  auto xvfb = testing::XvfbServer::start(640, 480);
  ASSERT_TRUE(xvfb) << "no Xvfb";
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  auto gtk = GtkMainThread::init(testing::kTestProgramName);
  ASSERT_TRUE(gtk) << gtk.error();
  auto clipboard = make_gtk_clipboard(*gtk);
  ASSERT_TRUE(clipboard->set_text("önce"));

  xvfb->stop(SIGKILL);
  // The toolkit meets the broken connection when it next reads it, and lets it go.
  ASSERT_TRUE(testing::pump_until([] { return gdk_display_get_default() == nullptr; }));
  auto refused = clipboard->set_text("sonra");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the desktop's clipboard went away with its display");
  // Gone with the display, not a clipboard without text.
  EXPECT_EQ(clipboard->text().error(), "the desktop's clipboard went away with its display");
  EXPECT_TRUE(clipboard->files().empty());
  // The loop goes on serving work.
  bool ran = false;
  EXPECT_TRUE(testing::pump_until([&] { return (*gtk)->run([&] { ran = true; }) && ran; }));
}

}  // namespace
}  // namespace hv::platform::gtk
