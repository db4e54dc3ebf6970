#include "desktop/commands/lifecycle.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/program/single_instance.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/session/host_worker.hpp"
#include "desktop/session/operator_worker.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/session_notice.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

constexpr std::string_view kTarget = "hv_desktop";

// One completion signal between the notifier and the thread that waits for it; shared,
// so that a notifier outliving its waiter still has somewhere to signal.
struct Completion {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;

  void signal() {
    std::lock_guard lock(mutex);
    done = true;
    done_changed.notify_all();
  }
  bool wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    return done_changed.wait_for(lock, limit, [&] { return done; });
  }
};

// Set when the session-end notifier is still inside a server call after its limit (a
// server that does not answer): waiting for it again at exit would only hold up the quit.
std::atomic<bool>& session_end_left_running() {
  static std::atomic<bool> left_running{false};
  return left_running;
}

// Runs `body` on a thread of its own and waits for it at most `limit`: false when it still
// runs then.
bool run_within(std::string_view name, std::function<void()> body,
                std::chrono::steady_clock::duration limit) {
  auto completion = std::make_shared<Completion>();
  const bool started = core::spawn_detached(name, [body = std::move(body), completion] {
    body();
    completion->signal();
  });
  return !started || completion->wait_for(limit);
}

// A running session's peer hears on the link that this side is going, before the link
// ends with the process: that end is then the one it expects, not a fault. The session's
// transfers end first, as at a Disconnect.
void say_bye(const AppHandle& app) {
  AppState& state = app.state();
  std::optional<Role> role;
  if (has_hosted_session(state)) {
    role = Role::Client;
  } else if (state.viewer_part && viewer_session_active(state)) {
    role = Role::Viewer;
  }
  if (!role) return;
  end_session_transfers_here(app, *role, kQuitAckWait);
  send_bye(state, *role);
}

// The session-end notifier's body: the server learns that a running session is over,
// through the host's "disconnect" decision or the operator's end report.
void notify_session_end(const AppHandle& app) {
  if (has_hosted_session(app.state())) {
    (void)respond_with_decision(app.state(), "disconnect", std::nullopt);
  }
  if (app.state().viewer_part) report_session_end(app.state());
}

// The worker loops of the program's sides, each on its own thread until the program
// quits.
void start_worker_loops(const AppHandle& app) {
  WorkerLoopOptions options;
  options.stop = quitting().get_token();
  if (app.state().client_part) {
    if (!core::spawn_detached("hv-client-loop", [app, options] {
          core::name_current_thread("hv-client-loop");
          run_client_loop(app, HostLoop{options});
        })) {
      core::log_warn(kTarget, "host worker loop could not start");
    }
  }
  if (app.state().viewer_part) {
    if (!core::spawn_detached("hv-viewer-loop", [app, options] {
          core::name_current_thread("hv-viewer-loop");
          run_viewer_loop(app, ViewerLoop{options});
        })) {
      core::log_warn(kTarget, "operator worker loop could not start");
    }
  }
}

}  // namespace

std::stop_source& quitting() {
  static std::stop_source source;
  return source;
}

platform::TraySpec tray_spec(const AppHandle& app, std::string_view spaced_display_id) {
  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = std::string(kTrayTooltipPrefix) + std::string(spaced_display_id);
  spec.menu = {{std::string(kTrayOpen), "Velmarot'i aç"},
               {std::string(kTrayCopy), "Bağlantı kodunu kopyala"},
               {"", ""},
               {std::string(kTrayQuit), "Çıkış"}};
  spec.menu_on_left_click = false;
  spec.on_menu = [app](std::string_view id) { handle_tray_menu_event(app, id); };
  spec.on_icon = [app](platform::TrayIconEvent event) { handle_tray_icon_event(app, event); };
  return spec;
}

void handle_tray_menu_event(const AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayOpen) {
    show_main_window(app.shell());
  } else if (item_id == kTrayCopy) {
    copy_connection_code(app);
  } else if (item_id == kTrayQuit) {
    quit_app(app);
  }
}

void handle_tray_icon_event(const AppHandle& app, platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::LeftClickUp) show_main_window(app.shell());
}

void setup_app(const AppHandle& app, std::string_view title) {
  auto& shell = app.shell();
  if (shell.has_window("main")) (void)shell.set_title("main", title);
  if (app.state().kind == core::AppKind::Velmarot) {
    std::string code;
    if (auto client = lock_client_state(app.state())) {
      code = (*client)->client_status_snapshot().display_id;
    }
    if (auto made = shell.create_tray(tray_spec(app, code)); !made) {
      // A desktop without a tray host is an ordinary set-up, not a fault.
      if (made.error().unavailable) {
        core::log_info(kTarget, "no tray host; running without a tray icon",
                       {{"reason", made.error().text}});
      } else {
        core::log_warn(kTarget, "tepsi simgesi oluşturulamadı", {{"error", made.error().text}});
      }
    }
    spawn_show_main_waiter(app.services().shell);
    if (started_in_background()) (void)shell.hide("main");
  }
  start_worker_loops(app);
  core::log_info(kTarget, "shell setup finished");
}

MainWindowClose main_window_close(core::AppKind kind, bool quitting, bool tray_shown) {
  if (kind != core::AppKind::Velmarot || quitting) return MainWindowClose::Close;
  return tray_shown ? MainWindowClose::Hide : MainWindowClose::Minimize;
}

bool handle_window_close(const AppHandle& app, std::string_view label) {
  if (label == "notice") return false;
  if (label != "main") return true;
  auto& shell = app.shell();
  const auto close =
      main_window_close(app.state().kind, quitting().stop_requested(), shell.has_tray());
  if (close == MainWindowClose::Close) {
    notify_session_end_before_exit(app);
    return true;
  }
  end_viewer_session(app);
  // Without a tray icon a hidden window could be found again only by starting the program
  // anew; a shell that cannot minimise (no display) hides it.
  if (close == MainWindowClose::Hide || !shell.minimize("main")) (void)shell.hide("main");
  return false;
}

void handle_window_shown(const AppHandle& app, std::string_view label) {
  if (label == "main") update_session_notice(app);
}

void notify_session_end_before_exit(const AppHandle& app) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionEndNotifyLimit;
  // A bye held up by a peer that reads nothing waits no longer than its own limit, so that
  // the server still hears of the end.
  (void)run_within(
      "hv-session-bye", [app] { say_bye(app); }, kQuitByeLimit);
  const auto left = deadline - std::chrono::steady_clock::now();
  if (!run_within(
          "hv-session-end", [app] { notify_session_end(app); }, left)) {
    session_end_left_running().store(true);
  }
}

void quit_app(const AppHandle& app) {
  quitting().request_stop();
  notify_session_end_before_exit(app);
  app.shell().request_exit(0);
}

bool end_program_threads(const AppHandle& app, std::chrono::milliseconds limit) {
  app.state().session.close_workers();
  if (session_end_left_running().load()) limit = std::chrono::milliseconds{0};
  return core::wait_for_detached_threads(limit);
}

}  // namespace hv::desktop
