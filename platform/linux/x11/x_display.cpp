#include "platform/linux/x11/x_display.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace hv::platform::x11 {

namespace {

thread_local XErrorTrap* active_trap = nullptr;

// Xlib has one I/O error handler for the whole process. Ours lets the connections opened
// here break without ending the process (their exit handler marks them lost); any other
// connection (a toolkit's) goes to the handler that was in place before.
struct OwnDisplays {
  std::mutex lock;
  std::vector<Display*> open;               // guarded by lock; one entry per open connection
  XIOErrorHandler other_handler = nullptr;  // guarded by lock
};

OwnDisplays& own_displays() {
  static OwnDisplays displays;
  return displays;
}

std::mutex& x_extensions_lock() {
  static std::mutex lock;
  return lock;
}

int on_io_error(Display* display) {
  XIOErrorHandler other = nullptr;
  {
    OwnDisplays& own = own_displays();
    std::lock_guard guard(own.lock);
    if (std::ranges::find(own.open, display) != own.open.end()) return 0;
    other = own.other_handler;
  }
  return other != nullptr ? other(display) : 0;
}

// Called by Xlib after the I/O error handler returned, in place of ending the process.
void on_connection_lost(Display*, void* lost) {
  static_cast<std::atomic<bool>*>(lost)->store(true);
}

// Put in place at every open: a toolkit started since may have replaced it.
void install_io_error_handler() {
  const XIOErrorHandler before = XSetIOErrorHandler(&on_io_error);
  if (before == &on_io_error) return;
  OwnDisplays& own = own_displays();
  std::lock_guard guard(own.lock);
  own.other_handler = before;
}

}  // namespace

void with_x_extensions_locked(const std::function<void()>& work) {
  std::lock_guard guard(x_extensions_lock());
  work();
}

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

void survive_loss(Display* display, void (*on_lost)(Display*, void*), void* data) {
  install_io_error_handler();
  {
    OwnDisplays& own = own_displays();
    std::lock_guard guard(own.lock);
    own.open.push_back(display);
  }
  XSetIOErrorExitHandler(display, on_lost, data);
}

XDisplay::Connection::~Connection() {
  if (display == nullptr) return;
  // Closing runs each extension's clean-up, which may free the extension's record.
  with_x_extensions_locked([this] { XCloseDisplay(display); });
  // Forgotten only once closed: closing may still break the connection.
  OwnDisplays& own = own_displays();
  std::lock_guard guard(own.lock);
  if (auto it = std::ranges::find(own.open, display); it != own.open.end()) own.open.erase(it);
}

std::expected<XDisplay, std::string> XDisplay::open(
    const std::string& name, const std::function<void(Display*)>& first_calls) {
  init_x11();
  install_io_error_handler();
  std::unique_ptr<Connection> connection;
  with_x_extensions_locked([&] {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display == nullptr) return;
    connection = std::make_unique<Connection>();
    connection->display = display;
    XSetIOErrorExitHandler(display, &on_connection_lost, &connection->lost);
    {
      OwnDisplays& own = own_displays();
      std::lock_guard guard(own.lock);
      own.open.push_back(display);
    }
    // Made once the display is ours: a connection that breaks meanwhile is marked lost.
    if (first_calls) first_calls(display);
  });
  if (!connection) {
    return std::unexpected("cannot open X display " +
                           (name.empty() ? std::string("$DISPLAY") : name));
  }
  return XDisplay(std::move(connection));
}

XErrorTrap::XErrorTrap(const XDisplay& display) : display_(display), outer_(active_trap) {
  active_trap = this;
}

XErrorTrap::~XErrorTrap() { active_trap = outer_; }

std::optional<std::string> XErrorTrap::finish() {
  if (!display_.lost()) XSync(display_.get(), False);
  return finish_replied();
}

std::optional<std::string> XErrorTrap::finish_replied() {
  if (display_.lost()) return std::string(kConnectionLost);
  return first_error_;
}

}  // namespace hv::platform::x11
