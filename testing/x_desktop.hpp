#pragma once
// A private X desktop for display tests and benchmarks: an Xvfb, split into RandR
// monitors when asked, and a window over the whole screen to draw in. Include it after
// GoogleTest: Xlib's macros (None, Bool) clash with it.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x_display.hpp"
#include "testing/xvfb.hpp"

namespace hv::testing {

struct MonitorSpec {
  std::string name;
  int left = 0;
  int top = 0;
  int width = 1;
  int height = 1;
  bool primary = false;
};

class XDesktop {
 public:
  // On `display_name` (":N") when given, the server started with `server_args` added.
  // Nothing when Xvfb, xrandr or the display connection fail.
  static std::unique_ptr<XDesktop> start(int width, int height,
                                         const std::vector<MonitorSpec>& monitors = {},
                                         unsigned long background = 0x202020,
                                         const std::string& display_name = {},
                                         const std::vector<std::string>& server_args = {}) {
    auto server = XvfbServer::start(width, height, display_name, server_args);
    if (!server) return nullptr;
    // The first monitor takes over the screen's output, so that its automatic monitor
    // goes away; the others have no output.
    bool first = true;
    for (const auto& m : monitors) {
      if (!define_monitor(server->display(), m, first)) return nullptr;
      first = false;
    }
    auto display = platform::x11::XDisplay::open(server->display());
    if (!display) return nullptr;
    auto desktop = std::unique_ptr<XDesktop>(new XDesktop(std::move(*server), std::move(*display)));
    Display* d = desktop->display();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = background;
    desktop->window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d, desktop->window_);
    desktop->gc_ = XCreateGC(d, desktop->window_, 0, nullptr);
    for (int i = 0; i < 100; ++i) {
      XWindowAttributes state{};
      XGetWindowAttributes(d, desktop->window_, &state);
      if (state.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XClearWindow(d, desktop->window_);
    XSync(d, False);
    return desktop;
  }

  ~XDesktop() {
    if (gc_ != nullptr && !connection_.lost()) XFreeGC(display(), gc_);
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  // ":N"
  const std::string& name() const { return server_.display(); }
  pid_t server_pid() const { return server_.pid(); }
  Display* display() const { return connection_.get(); }
  Window window() const { return window_; }
  GC gc() const { return gc_; }

  void fill(int x, int y, unsigned width, unsigned height, unsigned long rgb) {
    XSetForeground(display(), gc_, rgb);
    XFillRectangle(display(), window_, gc_, x, y, width, height);
  }
  void sync() { XSync(display(), False); }
  // Replaces the RandR monitor of that name (the server refuses to change one in place).
  bool set_monitor(const MonitorSpec& m, bool screen_output) {
    const std::string remove =
        "xrandr -display " + name() + " --delmonitor '" + m.name + "' >/dev/null";
    return std::system(remove.c_str()) == 0 && define_monitor(name(), m, screen_output);
  }
  // Kills the X server at once; the desktop's own connection is lost with it.
  void kill_server() { server_.stop(SIGKILL); }

 private:
  static bool define_monitor(const std::string& display, const MonitorSpec& m, bool screen_output) {
    const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                                 std::to_string(m.height) + "/" + std::to_string(m.height / 4) +
                                 "+" + std::to_string(m.left) + "+" + std::to_string(m.top);
    const std::string command = "xrandr -display " + display + " --setmonitor '" +
                                (m.primary ? "*" : "") + m.name + "' " + geometry +
                                (screen_output ? " screen" : " none") + " >/dev/null";
    return std::system(command.c_str()) == 0;
  }

  XDesktop(XvfbServer server, platform::x11::XDisplay connection)
      : server_(std::move(server)), connection_(std::move(connection)) {}

  XvfbServer server_;
  platform::x11::XDisplay connection_;
  Window window_ = 0;
  GC gc_ = nullptr;
};

}  // namespace hv::testing
