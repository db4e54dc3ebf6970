/*
 * Keeps the windows as records in a map and opens or closes their pages on the bridge; nothing is
 * drawn. Changes of an existing record go through with_window, which edits it under mutex_ and
 * then announces the new list, while create_window and destroy alter the map themselves and
 * announce in the same way. The close and shown handlers are copied under mutex_ and called after
 * it is released, because mutex_ is not recursive and a handler that called back into the shell
 * would deadlock. A close request passes the close handler before it reaches destroy. run sleeps
 * until request_exit stores a code.
 */
#include "shell/headless_shell.hpp"

#include "core/log.hpp"

namespace hv::shell {

namespace {

platform::ShellError no_window(std::string_view label) {
  return {"window not found: " + std::string(label)};
}

}  // namespace

void HeadlessShell::set_close_handler(std::function<bool(std::string_view)> handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

void HeadlessShell::set_shown_handler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(mutex_);
  shown_handler_ = std::move(handler);
}

std::optional<std::string> HeadlessShell::address(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.address;
}

int HeadlessShell::run() {
  std::unique_lock lock(mutex_);
  // The predicate covers an exit requested before run was entered, as well as spurious wake-ups:
  // with a code already stored, the wait returns at once.
  exit_requested_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

core::JsonValue HeadlessShell::browser_windows() const {
  std::lock_guard lock(mutex_);
  auto list = core::JsonValue::array();
  for (const auto& [label, window] : windows_) {
    // The main page is the one that receives this list, so its own window is left out; with main
    // and chat open the list holds one entry.
    if (label == "main") continue;
    list.push(core::JsonValue::object()
                  .set("label", core::JsonValue::string(label))
                  .set("width", core::JsonValue::number(window.width))
                  .set("height", core::JsonValue::number(window.height))
                  .set("visible", core::JsonValue::boolean(window.visible)));
  }
  return list;
}

// Must be called with mutex_ released, since browser_windows locks it again.
void HeadlessShell::announce(std::string_view changed) {
  if (changed == "main") return;
  // The snapshot and its emit form one step. Otherwise one thread could take a list with chat,
  // another take and emit the list without it, and the older list would arrive last and stay on
  // the page.
  std::lock_guard order(announce_mutex_);
  bridge_.emit("browser-windows", browser_windows());
}

platform::ShellResult<> HeadlessShell::create_window(const platform::WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) {
      return std::unexpected(platform::ShellError{"window exists"});
    }
    // The right side is evaluated before the map entry is made, so an open_window that throws
    // leaves no half-filled window behind.
    windows_[spec.label] = {bridge_.open_window(spec.label, spec.url), spec.width, spec.height,
                            spec.visible};
  }
  announce(spec.label);
  return {};
}

// Runs the change with mutex_ held, so a change must not call a method that locks it. An unknown
// label gives an error and no announcement; a known one is announced even when the change does
// nothing.
platform::ShellResult<> HeadlessShell::with_window(std::string_view label,
                                                   const std::function<void(Window&)>& change) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    change(it->second);
  }
  announce(label);
  return {};
}

// Without a display nothing appears on screen: the log says which page to bring up.
platform::ShellResult<> HeadlessShell::set_visible(std::string_view label, bool visible) {
  bool changed = false;
  auto done = with_window(label, [&](Window& w) {
    // The old value is compared before it is overwritten: showing a window that is already visible
    // succeeds but does not reach the shown handler.
    changed = w.visible != visible;
    w.visible = visible;
    core::log_info("hv_shell", visible ? "window shown" : "window hidden",
                   {{"label", std::string(label)}});
  });
  if (!done || !changed) return done;
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = shown_handler_;
  }
  // By now the new state is stored and announced, so a handler that asks is_visible sees the value
  // that caused the call, unless another thread has changed it since.
  if (handler) handler(label);
  return done;
}
platform::ShellResult<> HeadlessShell::show(std::string_view label) {
  return set_visible(label, true);
}
platform::ShellResult<> HeadlessShell::hide(std::string_view label) {
  return set_visible(label, false);
}
platform::ShellResult<> HeadlessShell::minimize(std::string_view label) {
  // The label is checked first, so an unknown window is reported as not found and not as an
  // unavailable feature.
  if (!has_window(label)) return std::unexpected(no_window(label));
  return std::unexpected(
      platform::ShellError{.text = "no minimised windows without a display", .unavailable = true});
}
platform::ShellResult<> HeadlessShell::unminimize(std::string_view label) {
  // The empty change still checks the label, so callers get success for a known window and an
  // error for an unknown one.
  return with_window(label, [](Window&) {});
}
platform::ShellResult<> HeadlessShell::set_focus(std::string_view label) {
  return with_window(label, [](Window&) {});
}
platform::ShellResult<> HeadlessShell::set_title(std::string_view label, std::string_view) {
  return with_window(label, [](Window&) {});
}
platform::ShellResult<> HeadlessShell::set_size(std::string_view label, double width,
                                                double height) {
  // The size is only recorded and passed on in the announced list; the values are stored as given,
  // without a range check.
  return with_window(label, [width, height](Window& w) {
    w.width = width;
    w.height = height;
  });
}
platform::ShellResult<> HeadlessShell::set_position(std::string_view label,
                                                    platform::LogicalPosition) {
  return with_window(label, [](Window&) {});
}

platform::ShellResult<> HeadlessShell::close(std::string_view label) {
  std::function<bool(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::unexpected(no_window(label));
    handler = close_handler_;
  }
  // A refusal is still a success for the caller: the request was handled and the window stays.
  // Without a handler the window is destroyed at once.
  if (handler && !handler(label)) return {};
  return destroy(label);
}

// Removes the window without asking the close handler. If two threads race for one label, the
// erase under the lock lets one through and the other gets the not found error.
platform::ShellResult<> HeadlessShell::destroy(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    windows_.erase(it);
  }
  // The record is gone before the bridge is told, and the announcement comes last, so the list it
  // carries no longer has this window.
  bridge_.close_window(label);
  announce(label);
  return {};
}

platform::ShellResult<bool> HeadlessShell::is_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  return it->second.visible;
}
platform::ShellResult<bool> HeadlessShell::is_minimized(std::string_view label) {
  if (!has_window(label)) return std::unexpected(no_window(label));
  // Holds for every existing window, because minimize never succeeds here.
  return false;
}
platform::ShellResult<bool> HeadlessShell::is_focused(std::string_view label) {
  if (!has_window(label)) return std::unexpected(no_window(label));
  return false;
}
platform::ShellResult<std::optional<platform::MonitorInfo>> HeadlessShell::current_monitor(
    std::string_view label) {
  if (!has_window(label)) return std::unexpected(no_window(label));
  // No monitor is a valid answer, distinct from the error for an unknown window.
  return std::nullopt;
}
platform::ShellResult<std::optional<platform::MonitorInfo>> HeadlessShell::primary_monitor() {
  return std::nullopt;
}

platform::ShellResult<> HeadlessShell::create_tray(platform::TraySpec) {
  return std::unexpected(
      platform::ShellError{.text = "no tray without a display", .unavailable = true});
}

void HeadlessShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: after request_exit(3) and request_exit(0), run answers 3.
  if (!exit_code_) exit_code_ = code;
  exit_requested_.notify_all();
}

void register_headless_window_commands(CommandRegistry& commands,
                                       const std::shared_ptr<HeadlessShell>& shell) {
  // The commands hold the shell weakly, so the registry does not keep it alive; a call that comes
  // after its end gets the general failure text.
  std::weak_ptr<HeadlessShell> weak = shell;
  commands.add_window_operation("window_close", [weak](const CommandCall& call) -> CommandResult {
    auto alive = weak.lock();
    if (!alive) return std::unexpected(std::string(kCommandFailedText));
    // Fails only when the window is unknown; a close that the handler refused also answers null.
    if (auto closed = alive->close(call.window()); !closed) {
      return std::unexpected(std::string(kCommandFailedText));
    }
    return core::JsonValue::null();
  });
  commands.add_window_operation("window_is_maximized", [](const CommandCall&) -> CommandResult {
    return core::JsonValue::boolean(false);
  });
  commands.add_window_operation("get_browser_windows", [weak](const CommandCall&) -> CommandResult {
    auto alive = weak.lock();
    if (!alive) return std::unexpected(std::string(kCommandFailedText));
    return alive->browser_windows();
  });
}

}  // namespace hv::shell
