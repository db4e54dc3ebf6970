#pragma once
// The running program's life against its window shell: the setup hook, the tray, the
// close rules of the windows and quitting with the session-end notifier.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

inline constexpr std::string_view kTrayId = "velmarot";
inline constexpr std::string_view kTrayTooltipPrefix = "Velmarot — Bağlantı kodu: ";
inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayCopy = "copy";
inline constexpr std::string_view kTrayQuit = "quit";
inline constexpr auto kSessionEndNotifyLimit = std::chrono::seconds(3);
// The part of it that the bye on a running session's link may take.
inline constexpr auto kQuitByeLimit = std::chrono::seconds(1);
// The part of that which waits for the acknowledgements of file data on its way.
inline constexpr auto kQuitAckWait = std::chrono::milliseconds(400);

// Stopped once when the program starts to quit; never reset (process-wide). Its token
// ends the worker loops.
std::stop_source& quitting();

// The setup hook, run once on the main thread when the shell's loop starts: the main
// window's title, and for the unified program the tray, the show-request waiter and
// hiding at a background start; then the host and operator worker loops.
void setup_app(const AppHandle& app, std::string_view title);

// The tray of the unified program: "open", "copy", a separator and "quit".
platform::TraySpec tray_spec(const AppHandle& app, std::string_view spaced_display_id);
void handle_tray_menu_event(const AppHandle& app, std::string_view item_id);
void handle_tray_icon_event(const AppHandle& app, platform::TrayIconEvent event);

// What closing the main window does: the unified program keeps running, hidden in its
// tray, or minimised where no tray icon shows it; otherwise (and while quitting) the
// window closes.
enum class MainWindowClose { Hide, Minimize, Close };
MainWindowClose main_window_close(core::AppKind kind, bool quitting, bool tray_shown);

// A close request of the window `label`: true when the window may close. The unified
// program's main window stays (see `main_window_close`) and its operator session ends;
// the notice never closes.
bool handle_window_close(const AppHandle& app, std::string_view label);
// A window came into view or left it: the main window's change may bring the session's
// corner notice or take it away.
void handle_window_shown(const AppHandle& app, std::string_view label);

// Ends a running session as the program goes: the bye to the peer on the session's link
// (waited for at most `kQuitByeLimit`), then the report to the server, each on a thread of
// its own; waits at most `kSessionEndNotifyLimit` in all.
void notify_session_end_before_exit(const AppHandle& app);

// Sets the quitting flag, runs the notifier and asks the shell to exit with code 0.
void quit_app(const AppHandle& app);

// Once the shell's loop has ended: the session's thread is stopped and no other starts,
// and every thread the program started is waited for, at most `limit`. False when one
// still runs then (inside a call that cannot be cut short): the process must then end
// without tearing down what that thread uses. A session-end notifier that outlived its own
// limit is not waited for again.
bool end_program_threads(const AppHandle& app, std::chrono::milliseconds limit);

}  // namespace hv::desktop
