#pragma once
// What the tests of the GTK back ends and of the window host share: one private Xvfb and
// GTK on it for the whole test process (GTK opens its display once), and the GTK loop
// pumped while another thread or X client works. A test using it links GTK.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/gtk/gtk_main_thread.hpp"
#include "testing/command_output.hpp"
#include "testing/xvfb.hpp"

namespace hv::testing {

// The class of the test program's windows.
inline constexpr char kTestProgramName[] = "hv-gtk-test";

struct TestDisplay {
  TestDisplay() : xvfb(XvfbServer::start(1280, 800)) {
    if (!xvfb) return;
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    // The file chooser saves its settings; without a session bus they stay in memory.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Tests run as root in a container, where a web view's sandbox cannot be set up.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (auto started = platform::gtk::GtkMainThread::init(kTestProgramName)) gtk = *started;
  }
  std::optional<XvfbServer> xvfb;
  std::shared_ptr<platform::gtk::GtkMainThread> gtk;
};

// Started on first use, stopped when the process ends; null gtk when it cannot start.
inline TestDisplay& test_display() {
  static TestDisplay display;
  return display;
}

// Runs the GTK loop on this (the GTK) thread until `done` or the limit.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

// `work` on another thread while this thread pumps the GTK loop, so that GTK can answer
// the other X clients that `work` starts; none when it did not end in time.
template <class T>
std::optional<T> while_pumping(std::function<T()> work,
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto future = std::async(std::launch::async, std::move(work));
  const bool ended = pump_until(
      [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
  if (!ended) return std::nullopt;
  return future.get();
}

// Another X client's view of the CLIPBOARD selection, through xclip.
inline std::string xclip_read(const std::string& target) {
  return command_output("timeout 10 xclip -selection clipboard -o -t " + target + " 2>/dev/null");
}
// xclip keeps serving what it put on the clipboard until another client takes it.
inline void xclip_write(const std::string& target, const std::string& content) {
  FILE* pipe = popen(("timeout 30 xclip -selection clipboard -i -t " + target).c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  fwrite(content.data(), 1, content.size(), pipe);
  pclose(pipe);
}

class GtkDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_display().gtk) << "no Xvfb display for GTK";
    gtk_ = test_display().gtk;
  }
  std::shared_ptr<platform::gtk::GtkMainThread> gtk_;
};

}  // namespace hv::testing
