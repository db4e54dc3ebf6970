#pragma once
// What the program asks of its window shell: labelled windows, monitors and the tray.
// Every call is a request to the shell's event loop; the shell answers with an
// error text when it refuses.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::platform {

struct ShellError {
  std::string text;
  // The facility does not exist here (no tray host, no display), as opposed to failing.
  bool unavailable = false;
};

template <class T = void>
using ShellResult = std::expected<T, ShellError>;

// A monitor's work area (without the task bar) in physical pixels and its scale.
struct MonitorInfo {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A new window of the front end; sizes and positions in logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;  // page of the embedded front end, e.g. "index.html#chat"
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;  // 0: no minimum
  double min_height = 0;
  std::optional<LogicalPosition> position;  // none: the shell's own placement
  bool centered = false;                    // without a position: centred on the screen
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;  // the window manager offers to close it
  bool skip_taskbar = false;
  bool visible = true;  // shown when created
  bool focused = true;
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
};

enum class TrayIconEvent { LeftClickUp, Other };

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual ShellResult<> create_window(const WindowSpec& spec) = 0;
  virtual ShellResult<> show(std::string_view label) = 0;
  virtual ShellResult<> hide(std::string_view label) = 0;
  // Iconifies the window; unavailable where windows cannot be minimised.
  virtual ShellResult<> minimize(std::string_view label) = 0;
  virtual ShellResult<> unminimize(std::string_view label) = 0;
  virtual ShellResult<> set_focus(std::string_view label) = 0;
  virtual ShellResult<> set_title(std::string_view label, std::string_view title) = 0;
  virtual ShellResult<> set_size(std::string_view label, double width, double height) = 0;
  virtual ShellResult<> set_position(std::string_view label, LogicalPosition position) = 0;
  // A close request, which the window-event handler may refuse.
  virtual ShellResult<> close(std::string_view label) = 0;
  // Removes the window without a close request.
  virtual ShellResult<> destroy(std::string_view label) = 0;

  virtual ShellResult<bool> is_visible(std::string_view label) = 0;
  virtual ShellResult<bool> is_minimized(std::string_view label) = 0;
  virtual ShellResult<bool> is_focused(std::string_view label) = 0;

  // The monitor the window is on, and the primary one; none when unknown.
  virtual ShellResult<std::optional<MonitorInfo>> current_monitor(std::string_view label) = 0;
  virtual ShellResult<std::optional<MonitorInfo>> primary_monitor() = 0;

  virtual ShellResult<> create_tray(TraySpec spec) = 0;
  // Whether a tray icon was made and shows.
  virtual bool has_tray() = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void request_exit(int code) = 0;
};

}  // namespace hv::platform
