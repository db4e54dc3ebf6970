/*
 * Simulates a window shell with a map of window states that tests set up and inspect while the
 * code under test drives it. Most shell operations take the mutex, pass through enter(), which
 * logs the call and looks for an injected failure, and only then look up the window and change or
 * read it. A failed call is therefore logged too, but leaves the windows as they were. Calls,
 * failures, windows, tray and exit code all share the one mutex, and each new log line wakes
 * wait_for_call().
 */
#include "platform/fake/fake_window_shell.hpp"

#include <algorithm>

namespace hv::platform {

FakeWindowShell::Window FakeWindowShell::window_state(bool visible, bool minimized, bool focused,
                                                      std::optional<MonitorInfo> monitor) {
  Window w;
  w.visible = visible;
  w.minimized = minimized;
  w.focused = focused;
  w.monitor = monitor;
  return w;
}

// Takes no lock itself, because the overload it calls locks the non-recursive mutex. The default
// window is visible, not minimized and not focused.
void FakeWindowShell::add_window(std::string label) { add_window(std::move(label), Window{}); }

void FakeWindowShell::add_window(std::string label, Window w) {
  std::lock_guard g(mutex_);
  // The label overrides whatever the given spec carried, so map key and spec agree; it is copied
  // here before the next line moves it away. A window already under this label is replaced.
  w.spec.label = label;
  windows_[std::move(label)] = std::move(w);
}

void FakeWindowShell::set_primary_monitor(std::optional<MonitorInfo> m) {
  std::lock_guard g(mutex_);
  primary_ = m;
}

void FakeWindowShell::fail(std::string op, std::string label, std::string text) {
  std::lock_guard g(mutex_);
  // The key is op, a space, then the label: "show main" for one window, or "show " with its
  // trailing space when the label is empty. The failure stays in force for later matching calls,
  // and setting the same pair again replaces its text.
  failures_[op + " " + label] = std::move(text);
}

std::vector<std::string> FakeWindowShell::calls() const {
  std::lock_guard g(mutex_);
  return calls_;
}

void FakeWindowShell::clear_calls() {
  std::lock_guard g(mutex_);
  calls_.clear();
}

std::optional<FakeWindowShell::Window> FakeWindowShell::window(std::string_view label) const {
  std::lock_guard g(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Hands out a copy, so the caller holds a snapshot that later calls do not change.
  return it->second;
}

std::optional<TraySpec> FakeWindowShell::tray() const {
  std::lock_guard g(mutex_);
  return tray_;
}

std::optional<int> FakeWindowShell::exit_code() const {
  std::lock_guard g(mutex_);
  return exit_code_;
}

bool FakeWindowShell::wait_for_call(std::string_view line, std::chrono::milliseconds limit) const {
  std::unique_lock g(mutex_);
  // The whole log is searched, so a line recorded before the wait began satisfies it at once. To
  // wait for a fresh occurrence, call clear_calls() before triggering it.
  return changed_.wait_for(
      g, limit, [&] { return std::find(calls_.begin(), calls_.end(), line) != calls_.end(); });
}

// The caller must already hold mutex_, since this writes the log and reads the failures without
// locking.
std::optional<ShellError> FakeWindowShell::enter(std::string_view op, std::string_view label) {
  // An empty label leaves no trailing space in the log: "primary_monitor", not "primary_monitor ".
  calls_.push_back(label.empty() ? std::string(op) : std::string(op) + " " + std::string(label));
  changed_.notify_all();
  // The exact key is tried before the one for every window, so with both "show main" and "show "
  // set, showing main fails with its own text and other windows with the general one.
  for (const auto& key : {std::string(op) + " " + std::string(label), std::string(op) + " "}) {
    if (auto it = failures_.find(key); it != failures_.end()) return ShellError{it->second};
  }
  return std::nullopt;
}

// The pointer refers into windows_, so use it only under the mutex and before the window is
// erased.
FakeWindowShell::Window* FakeWindowShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

namespace {
ShellError no_window(std::string_view label) {
  return ShellError{"window not found: " + std::string(label)};
}
}  // namespace

// Common path for changes that need nothing but the window itself: apply is a plain function
// pointer, so its lambda cannot capture arguments. It runs under the mutex and must not call back
// into the shell.
ShellResult<> FakeWindowShell::change(std::string_view op, std::string_view label,
                                      void (*apply)(Window&)) {
  std::lock_guard g(mutex_);
  if (auto e = enter(op, label)) return std::unexpected(*e);
  Window* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  apply(*w);
  return {};
}

// Skips enter(), so this query is neither logged nor open to injected failures.
bool FakeWindowShell::has_window(std::string_view label) {
  std::lock_guard g(mutex_);
  return find(label) != nullptr;
}

ShellResult<> FakeWindowShell::create_window(const WindowSpec& spec) {
  std::lock_guard g(mutex_);
  if (auto e = enter("create", spec.label)) return std::unexpected(*e);
  // A duplicate label is refused and the existing window kept, unlike add_window, which
  // overwrites.
  if (find(spec.label)) {
    return std::unexpected(ShellError{"a window labelled " + spec.label + " exists"});
  }
  // The minimized flag and monitor are not taken from the spec; they keep their defaults, false
  // and none.
  Window w;
  w.spec = spec;
  w.visible = spec.visible;
  w.focused = spec.focused;
  windows_[spec.label] = w;
  return {};
}

ShellResult<> FakeWindowShell::show(std::string_view label) {
  return change("show", label, [](Window& w) { w.visible = true; });
}
ShellResult<> FakeWindowShell::hide(std::string_view label) {
  return change("hide", label, [](Window& w) {
    w.visible = false;
    // A hidden window gives up focus, and showing it again does not bring the focus back.
    w.focused = false;
  });
}
ShellResult<> FakeWindowShell::minimize(std::string_view label) {
  return change("minimize", label, [](Window& w) {
    w.minimized = true;
    // Focus is dropped here as well, and unminimize does not restore it.
    w.focused = false;
  });
}
ShellResult<> FakeWindowShell::unminimize(std::string_view label) {
  return change("unminimize", label, [](Window& w) { w.minimized = false; });
}
ShellResult<> FakeWindowShell::set_focus(std::string_view label) {
  std::lock_guard g(mutex_);
  if (auto e = enter("set_focus", label)) return std::unexpected(*e);
  Window* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  // Focus moves from whichever window had it. This comes after the lookup, so an unknown label
  // leaves the current focus alone.
  for (auto& [_, other] : windows_) other.focused = false;
  w->focused = true;
  return {};
}

ShellResult<> FakeWindowShell::set_title(std::string_view label, std::string_view title) {
  std::lock_guard g(mutex_);
  if (auto e = enter("set_title", label)) return std::unexpected(*e);
  Window* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  w->spec.title = title;
  return {};
}

ShellResult<> FakeWindowShell::set_size(std::string_view label, double width, double height) {
  std::lock_guard g(mutex_);
  if (auto e = enter("set_size", label)) return std::unexpected(*e);
  Window* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  w->spec.width = width;
  w->spec.height = height;
  return {};
}

ShellResult<> FakeWindowShell::set_position(std::string_view label, LogicalPosition position) {
  std::lock_guard g(mutex_);
  if (auto e = enter("set_position", label)) return std::unexpected(*e);
  Window* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  w->spec.position = position;
  return {};
}

ShellResult<> FakeWindowShell::close(std::string_view label) {
  std::lock_guard g(mutex_);
  if (auto e = enter("close", label)) return std::unexpected(*e);
  // The erase count doubles as the existence check: 0 means no such window, so closing twice
  // yields an error the second time.
  if (!windows_.erase(std::string(label))) return std::unexpected(no_window(label));
  return {};
}

ShellResult<> FakeWindowShell::destroy(std::string_view label) {
  std::lock_guard g(mutex_);
  if (auto e = enter("destroy", label)) return std::unexpected(*e);
  if (!windows_.erase(std::string(label))) return std::unexpected(no_window(label));
  return {};
}

namespace {
// Turns a null lookup result into the "window not found" error, otherwise reads one flag. The
// caller keeps the mutex locked throughout, as w points into the map.
template <class F>
ShellResult<bool> query(FakeWindowShell::Window* w, std::string_view label, F f) {
  if (!w) return std::unexpected(no_window(label));
  return f(*w);
}
}  // namespace

ShellResult<bool> FakeWindowShell::is_visible(std::string_view label) {
  std::lock_guard g(mutex_);
  if (auto e = enter("is_visible", label)) return std::unexpected(*e);
  return query(find(label), label, [](const Window& w) { return w.visible; });
}
ShellResult<bool> FakeWindowShell::is_minimized(std::string_view label) {
  std::lock_guard g(mutex_);
  if (auto e = enter("is_minimized", label)) return std::unexpected(*e);
  return query(find(label), label, [](const Window& w) { return w.minimized; });
}
ShellResult<bool> FakeWindowShell::is_focused(std::string_view label) {
  std::lock_guard g(mutex_);
  if (auto e = enter("is_focused", label)) return std::unexpected(*e);
  return query(find(label), label, [](const Window& w) { return w.focused; });
}

ShellResult<std::optional<MonitorInfo>> FakeWindowShell::current_monitor(std::string_view label) {
  std::lock_guard g(mutex_);
  if (auto e = enter("current_monitor", label)) return std::unexpected(*e);
  Window* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  // An empty optional here is a success meaning the window has no monitor; an unknown window gives
  // an error instead.
  return w->monitor;
}

ShellResult<std::optional<MonitorInfo>> FakeWindowShell::primary_monitor() {
  std::lock_guard g(mutex_);
  if (auto e = enter("primary_monitor", "")) return std::unexpected(*e);
  return primary_;
}

ShellResult<> FakeWindowShell::create_tray(TraySpec spec) {
  std::lock_guard g(mutex_);
  // The id is read for the log before spec is moved from. A later successful call replaces the
  // earlier tray.
  if (auto e = enter("create_tray", spec.id)) return std::unexpected(*e);
  tray_ = std::move(spec);
  return {};
}

bool FakeWindowShell::has_tray() {
  std::lock_guard g(mutex_);
  return tray_.has_value();
}

void FakeWindowShell::request_exit(int code) {
  std::lock_guard g(mutex_);
  // The code takes the label's place, so exit code 3 is logged as "request_exit 3". The result is
  // dropped, so an injected failure does not keep the code from being stored.
  enter("request_exit", std::to_string(code));
  exit_code_ = code;
}

}  // namespace hv::platform
