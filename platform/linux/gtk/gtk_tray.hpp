#pragma once
// The tray icon as an application indicator (StatusNotifierItem) with its menu.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/gtk/gtk_main_thread.hpp"
#include "platform/window_shell.hpp"

namespace hv::platform::gtk {

// Removes the icon when it goes (on the GTK thread).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // The menu's entries as the indicator host shows them, in order ("" for a separator).
  virtual std::vector<std::string> menu_entries() = 0;
  // Activates the menu entry `item_id` as the user's choice in the host would.
  virtual void activate(std::string_view item_id) = 0;
};

// Builds the icon from `spec` on the GTK thread; `icon` is a PNG file (none: the
// desktop's generic icon). The menu's handlers run on the GTK thread. The reason when
// the desktop has no indicator host to show it.
//
// Indicator hosts report no clicks on the icon itself (a click opens the menu), so
// `spec.on_icon` is never called; the menu's "open" entry does what a left click would.
std::expected<std::unique_ptr<TrayIcon>, platform::ShellError> make_tray_icon(
    std::shared_ptr<GtkMainThread> gtk, platform::TraySpec spec,
    const std::optional<std::filesystem::path>& icon);

}  // namespace hv::platform::gtk
