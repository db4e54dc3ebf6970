#pragma once
// A window shell in memory for tests: keeps the windows and their flags, records every
// call as one line ("show main", "create chat", ...) and fails the calls it was told to.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_shell.hpp"

namespace hv::platform {

class FakeWindowShell final : public WindowShell {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    std::optional<MonitorInfo> monitor;
  };
  static Window window_state(bool visible, bool minimized, bool focused,
                             std::optional<MonitorInfo> monitor = std::nullopt);

  // Set-up.
  void add_window(std::string label);
  void add_window(std::string label, Window w);
  void set_primary_monitor(std::optional<MonitorInfo> m);
  // Makes the call `op` ("show", "create", "current_monitor", ...) on `label` fail with
  // `text`; an empty label fails it for every window.
  void fail(std::string op, std::string label, std::string text);

  // Inspection.
  std::vector<std::string> calls() const;
  void clear_calls();
  std::optional<Window> window(std::string_view label) const;
  std::optional<TraySpec> tray() const;
  std::optional<int> exit_code() const;
  // Waits until a call line equal to `line` was recorded; false after `limit`.
  bool wait_for_call(std::string_view line,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  bool has_window(std::string_view label) override;
  ShellResult<> create_window(const WindowSpec& spec) override;
  ShellResult<> show(std::string_view label) override;
  ShellResult<> hide(std::string_view label) override;
  ShellResult<> minimize(std::string_view label) override;
  ShellResult<> unminimize(std::string_view label) override;
  ShellResult<> set_focus(std::string_view label) override;
  ShellResult<> set_title(std::string_view label, std::string_view title) override;
  ShellResult<> set_size(std::string_view label, double width, double height) override;
  ShellResult<> set_position(std::string_view label, LogicalPosition position) override;
  ShellResult<> close(std::string_view label) override;
  ShellResult<> destroy(std::string_view label) override;
  ShellResult<bool> is_visible(std::string_view label) override;
  ShellResult<bool> is_minimized(std::string_view label) override;
  ShellResult<bool> is_focused(std::string_view label) override;
  ShellResult<std::optional<MonitorInfo>> current_monitor(std::string_view label) override;
  ShellResult<std::optional<MonitorInfo>> primary_monitor() override;
  ShellResult<> create_tray(TraySpec spec) override;
  bool has_tray() override;
  void request_exit(int code) override;

 private:
  // Records the call; the injected failure for it, if any.
  std::optional<ShellError> enter(std::string_view op, std::string_view label);
  Window* find(std::string_view label);
  ShellResult<> change(std::string_view op, std::string_view label, void (*apply)(Window&));

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<MonitorInfo> primary_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<std::string> calls_;
  std::optional<TraySpec> tray_;
  std::optional<int> exit_code_;
};

}  // namespace hv::platform
