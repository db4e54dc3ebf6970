#include "platform/linux/x11/x_display.hpp"

#include <X11/Xlib.h>

#include <mutex>

namespace hv::platform::x11 {

namespace {
thread_local XErrorTrap* active_trap = nullptr;
}  // namespace

struct ErrorSink {
  static int on_error(Display* display, XErrorEvent* event) {
    XErrorTrap* trap = active_trap;
    if (trap == nullptr || trap->first_error_) return 0;
    char text[160] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    trap->first_error_ = std::string(text) + " (request " +
                         std::to_string(static_cast<int>(event->request_code)) + ")";
    return 0;
  }
};

void init_x11() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&ErrorSink::on_error);
  });
}

void XDisplay::Close::operator()(Display* display) const { XCloseDisplay(display); }

std::expected<XDisplay, std::string> XDisplay::open(const std::string& name) {
  init_x11();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return std::unexpected("cannot open X display " +
                           (name.empty() ? std::string("$DISPLAY") : name));
  }
  return XDisplay(display);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(active_trap) {
  active_trap = this;
}

XErrorTrap::~XErrorTrap() { active_trap = outer_; }

std::optional<std::string> XErrorTrap::finish() {
  XSync(display_, False);
  return first_error_;
}

}  // namespace hv::platform::x11
