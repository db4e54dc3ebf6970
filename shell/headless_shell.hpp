#pragma once
// The window shell without a display: each window is a page address on the loopback
// bridge (with its own token) that any browser can open. Exit requests end `run`.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/window_shell.hpp"
#include "shell/bridge.hpp"

namespace hv::shell {

class HeadlessShell final : public platform::WindowShell {
 public:
  explicit HeadlessShell(WebBridge& bridge) : bridge_(bridge) {}

  // Decides a window's close request: true lets it close.
  void set_close_handler(std::function<bool(std::string_view label)> handler);
  // The address the page of `label` opens, once the window exists.
  std::optional<std::string> address(std::string_view label) const;
  // Blocks until an exit is requested; answers its code.
  int run();

  bool has_window(std::string_view label) override;
  platform::ShellResult<> create_window(const platform::WindowSpec& spec) override;
  platform::ShellResult<> show(std::string_view label) override;
  platform::ShellResult<> hide(std::string_view label) override;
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
  void request_exit(int code) override;

 private:
  struct Window {
    std::string address;
    bool visible = true;
  };
  platform::ShellResult<> with_window(std::string_view label,
                                      const std::function<void(Window&)>& change);

  WebBridge& bridge_;
  mutable std::mutex mutex_;
  std::condition_variable exit_requested_;
  std::map<std::string, Window, std::less<>> windows_;
  std::function<bool(std::string_view)> close_handler_;
  std::optional<int> exit_code_;
};

// The title bar's window commands that have a meaning without a display: "window_close"
// asks to close the calling page's window (through the close handler: closing `main`
// hides it) and "window_is_maximized" answers false. Minimising and maximising do not
// exist here and stay unregistered.
void register_headless_window_commands(CommandRegistry& commands,
                                       const std::shared_ptr<HeadlessShell>& shell);

}  // namespace hv::shell
