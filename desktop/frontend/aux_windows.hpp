#pragma once
// The chat window, the unattended-session notice and the connection-request toast:
// small frameless windows in the bottom-right corner of the main window's screen.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/frontend/event_emitter.hpp"
#include "platform/window_shell.hpp"

namespace hv::desktop {

enum class AuxWindow { Chat, Notice, Request };

// Bottom-right corner of a work area, in logical pixels.
struct WorkAreaCorner {
  double right = 0;
  double bottom = 0;
  bool operator==(const WorkAreaCorner&) const = default;
};

inline constexpr double kAuxMargin = 12;
// How far the chat window and the toast move up while the notice is open.
inline constexpr double kAboveNotice = 136;

// Pure geometry.
WorkAreaCorner corner_of(const platform::MonitorInfo& monitor);
platform::LogicalPosition aux_window_position(AuxWindow which, WorkAreaCorner corner,
                                              bool notice_open);
// The full description of a new auxiliary window; `corner` none: no position.
platform::WindowSpec aux_window_spec(AuxWindow which, std::string_view short_name,
                                     std::optional<WorkAreaCorner> corner, bool notice_open);

// The corner of the main window's monitor, else of the primary one; none without either.
std::optional<WorkAreaCorner> work_area_corner(platform::WindowShell& shell);

// Whether the chat window was last set to its compact size (process-wide).
std::atomic<bool>& chat_compact_flag();

platform::ShellResult<> show_chat_window(platform::WindowShell& shell, EventEmitter& events,
                                         std::string_view short_name);
// The error's text when hiding fails.
std::expected<void, std::string> hide_chat_window(platform::WindowShell& shell,
                                                  EventEmitter& events);
platform::ShellResult<> open_notice_window(platform::WindowShell& shell,
                                           std::string_view short_name);
// The notice thread's body: `open_notice_window`, a failure logged at WARN.
void open_notice_thread(platform::WindowShell& shell, std::string_view short_name);
platform::ShellResult<> open_request_window(platform::WindowShell& shell,
                                            std::string_view short_name);
// Whether the main window exists, is visible and is not minimised; false when a query fails.
bool main_window_shown(platform::WindowShell& shell);
bool main_window_in_front(platform::WindowShell& shell);
void open_request_from_toast(platform::WindowShell& shell);

// The request toast's work: open it for a pending request (unless it exists or the
// main window is in front), or take it away.
void request_toast(platform::WindowShell& shell, std::string_view short_name, bool open);
// Runs `request_toast` on a detached thread. The threads take their turns one at a
// time, and one that finds a later request already made leaves the decision to that
// one, so that a late "open" never brings back a toast that was taken away.
void start_request_toast_thread(std::shared_ptr<platform::WindowShell> shell,
                                std::string short_name, bool open);
// Whether the toast exists or an "open" for it is still on its way.
bool request_toast_may_exist(platform::WindowShell& shell);
// Whether every toast thread has finished.
bool request_toasts_idle();

}  // namespace hv::desktop
