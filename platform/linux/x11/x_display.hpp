#pragma once
// The X11 connection shared by the display back ends: an owned `Display*`, and errors
// turned into results. Xlib's default error handlers end the process; with the handlers
// installed here an X error is recorded for the trap that waits for it, or dropped, and a
// connection that breaks (the server went away) is marked lost instead. Xlib must not be
// used on a lost connection except to close it: every user checks `lost()` first.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _XDisplay Display;

namespace hv::platform::x11 {

// The text of every failure on a lost connection.
inline constexpr std::string_view kConnectionLost = "X display connection lost";

// Lets the loss of `display`, a connection that another library opened (the window
// toolkit's), not end the process: when it breaks, Xlib calls `on_lost(display, data)`
// on the thread that met the break, in place of ending the process. From then on that
// library must not use the connection except to close it.
void survive_loss(Display* display, void (*on_lost)(Display*, void*), void* data);

// The X extension libraries keep one record per extension for the whole process, made by
// the first call into the extension and, for some, freed again when the last display that
// used it closes; they take no lock for either. Two threads doing that at once make two
// records and lose one, or use one that is being freed. So every display of this process
// is opened together with its first calls into extensions, and closed, inside `work` run
// under this one lock: `XDisplay` does so itself, the window toolkit's display goes
// through it too. `work` must not call it again.
void with_x_extensions_locked(const std::function<void()>& work);

class XDisplay {
 public:
  // `name` empty: the DISPLAY environment variable. Installs the error handlers first.
  // `first_calls` makes the display's first calls into the extensions it uses (their
  // queries) inside the lock of `with_x_extensions_locked`; later calls into them are free.
  static std::expected<XDisplay, std::string> open(
      const std::string& name = {}, const std::function<void(Display*)>& first_calls = {});

  Display* get() const { return connection_->display; }
  // True once the connection broke; it stays lost until closed.
  bool lost() const { return connection_->lost.load(); }

 private:
  struct Connection {
    Display* display = nullptr;
    std::atomic<bool> lost{false};
    ~Connection();
  };
  explicit XDisplay(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // On the heap: Xlib keeps the address of `lost` for as long as the display is open.
  std::unique_ptr<Connection> connection_;
};

// Collects the X errors raised on this thread while it lives. `finish` waits for the
// server to answer every request sent so far and gives the first error's text, or
// `kConnectionLost` when the connection is lost (then it sends nothing).
class XErrorTrap {
 public:
  explicit XErrorTrap(const XDisplay& display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  std::optional<std::string> finish();
  // The same without the round trip, for a trap whose last request had a reply that has
  // come: the server answers in order, so the errors of every request before it came first.
  std::optional<std::string> finish_replied();

 private:
  friend struct ErrorSink;
  const XDisplay& display_;
  XErrorTrap* outer_;
  std::optional<std::string> first_error_;
};

// Makes Xlib safe for several threads and installs the error handlers; idempotent.
void init_x11();

}  // namespace hv::platform::x11
