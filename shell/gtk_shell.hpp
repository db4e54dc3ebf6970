#pragma once
// The window host on a desktop: each labelled window is a GTK window holding a WebKitGTK
// view of its page on the loopback bridge (with the window's own token), and the tray
// icon. GTK is called only on the GTK thread: an operation from any other thread is
// handed over to it and waited for.
//
// A page stays on the program's own origin: other navigations and new windows are
// refused (a dropped file included), and external links go through the program's own
// command. Developer tools and the context menu exist only when the options ask.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/gtk/gtk_main_thread.hpp"
#include "platform/window_shell.hpp"
#include "shell/bridge.hpp"

namespace hv::shell {

struct GtkShellOptions {
  // The views keep their storage and cache in its "webview" folder, private to the user
  // (0700); empty: nothing is kept after the program ends.
  std::filesystem::path data_dir;
  // The program's icon (PNG) for its windows and the tray; empty: none.
  std::string icon_png;
  // Developer tools and the page's context menu (development builds only).
  bool developer_tools = false;
};

// Whether a page may go to `uri`: only addresses of the program's own `origin`.
bool navigation_allowed(std::string_view origin, std::string_view uri);

// Whether the machine has a GPU to draw with: a DRM render node ("renderD…") in `dri`
// (normally /dev/dri). Without one the views paint without WebKit's GL compositing, which
// would run on the software rasteriser and redraw the whole window for every change.
bool gpu_render_node_present(const std::filesystem::path& dri);

class GtkShell final : public platform::WindowShell {
 public:
  static std::expected<std::shared_ptr<GtkShell>, std::string> create(
      std::shared_ptr<platform::gtk::GtkMainThread> gtk, WebBridge& bridge,
      GtkShellOptions options);
  ~GtkShell() override;

  // Decides a window's close request (its close button, Alt+F4, the page's close): true
  // lets it close. Runs on the GTK thread.
  void set_close_handler(std::function<bool(std::string_view label)> handler);
  // Told the label of a window that came into view or left it (shown and not minimised,
  // or hidden or minimised). Runs on the GTK thread: it must not wait for other work.
  void set_shown_handler(std::function<void(std::string_view label)> handler);
  // Runs the GTK loop on the GTK thread until an exit is requested; answers its code.
  int run();

  // The title bar's operations of a page.
  platform::ShellResult<> toggle_maximize(std::string_view label);
  platform::ShellResult<bool> is_maximized(std::string_view label);
  // How far in from the window's right edge the program's shown always-on-top windows
  // (chat, notice, request toast) cover it, in logical pixels; 0 when none overlaps it.
  // A change is told to the pages as the event "window-covered" {label, right}.
  platform::ShellResult<int> covered_right(std::string_view label);
  // The address of the page the window's view shows (empty before its first load).
  platform::ShellResult<std::string> page_address(std::string_view label);
  // Asks the window's view to go to `uri`, as a link or a dropped file would.
  platform::ShellResult<> navigate(std::string_view label, std::string_view uri);

  bool has_window(std::string_view label) override;
  platform::ShellResult<> create_window(const platform::WindowSpec& spec) override;
  platform::ShellResult<> show(std::string_view label) override;
  platform::ShellResult<> hide(std::string_view label) override;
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
  platform::ShellResult<> create_tray(platform::TraySpec spec) override;
  bool has_tray() override;
  void request_exit(int code) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The title bar's window commands of the pages: "window_minimize",
// "window_toggle_maximize", "window_close" (a close request of the calling page's
// window), "window_is_maximized" and "window_covered_right" (see covered_right); and
// "get_browser_windows", which answers null: the windows are the desktop's, not a
// browser's.
void register_gtk_window_commands(CommandRegistry& commands,
                                  const std::shared_ptr<GtkShell>& shell);

}  // namespace hv::shell
