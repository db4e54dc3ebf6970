#pragma once
// The X11 connection shared by the display back ends: an owned `Display*`, and errors
// turned into results. Xlib's default error handler ends the process; with the handler
// installed here an error is recorded for the trap that waits for it, or dropped.
#include <expected>
#include <memory>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace hv::platform::x11 {

class XDisplay {
 public:
  // `name` empty: the DISPLAY environment variable. Installs the error handler first.
  static std::expected<XDisplay, std::string> open(const std::string& name = {});

  Display* get() const { return display_.get(); }

 private:
  struct Close {
    void operator()(Display* display) const;
  };
  explicit XDisplay(Display* display) : display_(display) {}
  std::unique_ptr<Display, Close> display_;
};

// Collects the X errors raised on this thread while it lives. `finish` waits for the
// server to answer every request sent so far and gives the first error's text.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  std::optional<std::string> finish();

 private:
  friend struct ErrorSink;
  Display* display_;
  XErrorTrap* outer_;
  std::optional<std::string> first_error_;
};

// Makes Xlib safe for several threads and installs the error handler; idempotent.
void init_x11();

}  // namespace hv::platform::x11
