#pragma once
// The window shell without a display: each window is a page address on the loopback
// bridge (with its own token) that any browser can open. Exit requests end `run`. The
// main page learns which other windows are open, and at what size, from the event
// "browser-windows" (see `browser_windows`), so that it can show them itself.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "platform/window_shell.hpp"
#include "shell/bridge.hpp"

namespace hv::shell {

class HeadlessShell final : public platform::WindowShell {
 public:
  explicit HeadlessShell(WebBridge& bridge) : bridge_(bridge) {}

  // Decides a window's close request: true lets it close.
  void set_close_handler(std::function<bool(std::string_view label)> handler);
  // Told the label of a window that was shown or hidden (a change of its visibility).
  void set_shown_handler(std::function<void(std::string_view label)> handler);
  // The address the page of `label` opens, once the window exists.
  std::optional<std::string> address(std::string_view label) const;
  // Blocks until an exit is requested; answers its code.
  int run();
  // The windows other than "main", each {label, width, height, visible}: what the event
  // "browser-windows" carries after every change of one of them.
  core::JsonValue browser_windows() const;

  bool has_window(std::string_view label) override;
  platform::ShellResult<> create_window(const platform::WindowSpec& spec) override;
  platform::ShellResult<> show(std::string_view label) override;
  platform::ShellResult<> hide(std::string_view label) override;
  // Unavailable: a page in a browser cannot be minimised by the program.
  platform::ShellResult<> minimize(std::string_view label) override;
  platform::ShellResult<> unminimize(std::string_view label) override;
  platform::ShellResult<> set_focus(std::string_view label) override;
  platform::ShellResult<> set_title(std::string_view label, std::string_view title) override;
  platform::ShellResult<> set_size(std::string_view label, double width, double height) override;
  platform::ShellResult<> set_position(std::string_view label,
                                       platform::LogicalPosition position) override;
  platform::ShellResult<> close(std::string_view label) override;
  platform::ShellResult<> destroy(std::string_view label) override;
  platform::ShellResult<bool> is_visible(std::string_view label) override;
  platform::ShellResult<bool> is_minimized(std::string_view label) override;
  platform::ShellResult<bool> is_focused(std::string_view label) override;
  platform::ShellResult<std::optional<platform::MonitorInfo>> current_monitor(
      std::string_view label) override;
  platform::ShellResult<std::optional<platform::MonitorInfo>> primary_monitor() override;
  // There is no tray without a display.
  platform::ShellResult<> create_tray(platform::TraySpec spec) override;
  bool has_tray() override { return false; }
  void request_exit(int code) override;

 private:
  struct Window {
    std::string address;
    double width = 0;
    double height = 0;
    bool visible = true;
  };
  platform::ShellResult<> with_window(std::string_view label,
                                      const std::function<void(Window&)>& change);
  // Emits "browser-windows" after a change of a window other than "main".
  void announce(std::string_view changed);
  platform::ShellResult<> set_visible(std::string_view label, bool visible);

  WebBridge& bridge_;
  // Keeps the announcements in the order of the changes they tell; never taken under mutex_.
  std::mutex announce_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable exit_requested_;
  std::map<std::string, Window, std::less<>> windows_;
  std::function<bool(std::string_view)> close_handler_;
  std::function<void(std::string_view)> shown_handler_;
  std::optional<int> exit_code_;
};

// The title bar's window commands that have a meaning without a display: "window_close"
// asks to close the calling page's window (through the close handler: closing `main`
// hides it) and "window_is_maximized" answers false. Minimising and maximising do not
// exist here and stay unregistered. "get_browser_windows" answers `browser_windows()`:
// its being a list tells the page that its windows are a browser's.
void register_headless_window_commands(CommandRegistry& commands,
                                       const std::shared_ptr<HeadlessShell>& shell);

}  // namespace hv::shell
