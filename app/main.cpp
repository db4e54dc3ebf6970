// The program's entry: builds the application state, creates the front end's context on
// a thread with an 8 MiB stack, opens the main window on the window shell and runs until
// the program quits. With a display (and without --headless) the windows are GTK
// windows with WebKitGTK views, with the tray, the desktop's clipboard and its file
// dialogs; otherwise the shell is headless: the main window's address (with its token)
// is printed on standard output for any browser to open.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/version.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/threads.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/lifecycle.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/program/builder.hpp"
#include "desktop/program/command_line.hpp"
#include "desktop/program/single_instance.hpp"
#include "desktop/session/sessionlog.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/data_protection.hpp"
#include "platform/elevation.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/gtk/gtk_clipboard.hpp"
#include "platform/linux/gtk/gtk_file_dialog.hpp"
#include "platform/linux/gtk/gtk_main_thread.hpp"
#include "platform/linux/x11/x_screen.hpp"
#include "platform/linux/x11/xtest_injector.hpp"
#include "platform/program_folders.hpp"
#include "platform/single_instance.hpp"
#include "platform/sound_capture.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/headless_shell.hpp"
#include "ui/embedded_assets.hpp"

namespace {

constexpr std::size_t kContextStack = 8u << 20;
constexpr std::string_view kHeadlessSwitch = "--headless";
// How long quitting waits, in all, for the commands still running, for the reports to the
// servers that are still being retried and for the program's other threads.
constexpr std::chrono::milliseconds kStopLimit{2000};
// The longest a start waits for the account's record of layouts, held by another start (or
// one stopped while it held it); then it goes on without recording.
constexpr std::chrono::milliseconds kRecordLockWait{500};

using BridgeResult = std::expected<std::unique_ptr<hv::shell::WebBridge>, std::string>;

// Events to every open page of the bridge.
class BridgeEvents final : public hv::desktop::EventEmitter {
 public:
  explicit BridgeEvents(hv::shell::WebBridge& bridge) : bridge_(bridge) {}
  std::expected<void, std::string> emit(std::string_view event,
                                        const hv::core::JsonValue& payload) override {
    bridge_.emit(event, payload);
    return {};
  }

 private:
  hv::shell::WebBridge& bridge_;
};

std::optional<std::filesystem::path> data_folder(
    const std::optional<hv::core::UserBaseFolders>& bases) {
  auto folders =
      hv::core::project_folders(bases, hv::core::app_kind_folder_name(hv::core::AppKind::Velmarot));
  if (!folders) return std::nullopt;
  return folders->data;
}

// The program's icon from the embedded front end; empty when it is missing.
std::string program_icon() {
  const auto* asset = hv::shell::find_asset(hv::ui::embedded_front_end(), "/brand-mark.png");
  if (asset == nullptr) return {};
  return hv::shell::brotli_decompress(asset->compressed).value_or(std::string());
}

// The window host on the desktop, when there is one and --headless was not given.
struct DesktopHost {
  std::shared_ptr<hv::platform::gtk::GtkMainThread> gtk;
  std::shared_ptr<hv::shell::GtkShell> shell;
};

std::optional<DesktopHost> open_desktop_host(const std::vector<std::string>& args,
                                             hv::shell::WebBridge& bridge,
                                             const std::optional<std::filesystem::path>& data) {
  if (std::ranges::find(args, hv::desktop::kHeadlessSwitch) != args.end()) return std::nullopt;
  auto gtk = hv::platform::gtk::GtkMainThread::init(std::string(hv::shell::kPackageName));
  if (!gtk) {
    hv::core::log_info("hv_shell", "no display; running headless", {{"reason", gtk.error()}});
    return std::nullopt;
  }
  hv::shell::GtkShellOptions options;
  options.data_dir = data.value_or(std::filesystem::path{});
  options.icon_png = program_icon();
#ifndef NDEBUG
  options.developer_tools = true;
#endif
  auto shell = hv::shell::GtkShell::create(*gtk, bridge, std::move(options));
  if (!shell) {
    hv::core::log_warn("hv_shell", "window host unavailable; running headless",
                       {{"reason", shell.error()}});
    return std::nullopt;
  }
  return DesktopHost{*gtk, *shell};
}

// Headless on a desktop: the desktop's clipboard through GTK, run on a thread of its own
// since no window host runs the toolkit. Ends that thread when it goes.
class ClipboardToolkit {
 public:
  // None without a display that GTK can open.
  static std::unique_ptr<ClipboardToolkit> start() {
    if (std::getenv("DISPLAY") == nullptr) return nullptr;
    auto toolkit = std::unique_ptr<ClipboardToolkit>(new ClipboardToolkit);
    std::promise<std::shared_ptr<hv::platform::gtk::GtkMainThread>> ready;
    auto started = ready.get_future();
    toolkit->thread_ = std::thread([&ready] {
      hv::core::name_current_thread("hv-clipboard");
      auto gtk = hv::platform::gtk::GtkMainThread::init(std::string(hv::shell::kPackageName));
      if (!gtk) {
        hv::core::log_info("hv_shell", "no display for the clipboard", {{"reason", gtk.error()}});
        ready.set_value(nullptr);
        return;
      }
      ready.set_value(*gtk);
      (*gtk)->run_loop();
    });
    toolkit->gtk_ = started.get();
    if (!toolkit->gtk_) return nullptr;
    hv::core::log_info("hv_shell", "the desktop's clipboard is shared");
    return toolkit;
  }
  ~ClipboardToolkit() {
    if (gtk_) gtk_->quit();
    if (thread_.joinable()) thread_.join();
  }
  const std::shared_ptr<hv::platform::gtk::GtkMainThread>& gtk() const { return gtk_; }

 private:
  ClipboardToolkit() = default;
  std::shared_ptr<hv::platform::gtk::GtkMainThread> gtk_;
  std::thread thread_;
};

struct ContextJob {
  BridgeResult bridge = std::unexpected(std::string("not started"));
};

void* build_context(void* raw) {
  hv::core::name_current_thread("hv-context");
  auto* job = static_cast<ContextJob*>(raw);
  hv::shell::BridgeOptions options;
  options.front_end = &hv::ui::embedded_front_end();
  job->bridge =
      hv::shell::WebBridge::start(options, std::make_shared<hv::shell::CommandRegistry>());
  return nullptr;
}

// Serves the front end on the loopback bridge, built on a thread with an 8 MiB stack.
BridgeResult start_context(const std::optional<std::filesystem::path>& logs) {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    hv::desktop::fail_fatal(
        std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc), logs);
  }
  pthread_join(thread, nullptr);
  return std::move(job.bridge);
}

// SIGINT and SIGTERM are blocked until their handling is in place, so that one arriving
// during start-up waits instead of ending the process. Threads started meanwhile keep
// them blocked.
sigset_t block_quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The write end of the pipe that wakes the signal waiter: the one thing the signal
// handler touches, so it is process-wide like the handler itself (and never closed).
int quit_signal_pipe = -1;
constexpr char kSignalled = 1;
constexpr char kWaiterEnds = 0;

void on_quit_signal(int) {
  [[maybe_unused]] const auto written = write(quit_signal_pipe, &kSignalled, 1);
}

// SIGINT and SIGTERM quit the program as the tray's "quit" does. Libraries start
// threads of their own before main (with the signals unblocked), so a blocked mask cannot
// steer the signals to one thread: a handler runs wherever they land and wakes the
// waiter through a pipe. The waiter ends with this object, whichever way the program
// quit.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(const hv::desktop::AppHandle& app) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    quit_signal_pipe = fds[1];
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    try {
      waiter_ = std::thread([app, read_end = fds[0]] {
        hv::core::name_current_thread("hv-signals");
        char byte = kWaiterEnds;
        while (read(read_end, &byte, 1) < 0 && errno == EINTR) {
        }
        if (byte == kSignalled) hv::desktop::quit_app(app);
      });
    } catch (const std::system_error& e) {
      hv::core::log_error("hv_desktop", "thread could not be started",
                          {{"thread", "hv-signals"}, {"error", e.what()}});
      std::_Exit(101);
    }
  }
  ~QuitOnSignals() {
    if (!waiter_.joinable()) return;
    [[maybe_unused]] const auto written = write(quit_signal_pipe, &kWaiterEnds, 1);
    waiter_.join();
  }
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  std::thread waiter_;
};

// Answers --help and --version, or refuses an argument it does not know, before
// anything else happens; nullopt when the program is to run.
std::optional<int> answer_command_line(const std::vector<std::string>& args) {
  const auto read = hv::desktop::read_command_line(args);
  switch (read.action) {
    case hv::desktop::CommandLine::Action::Run:
      return std::nullopt;
    case hv::desktop::CommandLine::Action::Help:
      std::fputs(hv::desktop::usage_text().c_str(), stdout);
      return 0;
    case hv::desktop::CommandLine::Action::Version:
      std::fputs(hv::desktop::version_text(hv::app::kPackageVersion).c_str(), stdout);
      return 0;
    case hv::desktop::CommandLine::Action::Refuse:
      std::fputs(("velmarot: unknown option '" + read.refused + "'\n\n").c_str(), stderr);
      std::fputs(hv::desktop::usage_text().c_str(), stderr);
      return 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (const auto answered = answer_command_line(args)) return *answered;
  const sigset_t quit_signals = block_quit_signals();
  hv::platform::XdgKnownFolders folders;
  const auto bases = hv::platform::user_base_folders(folders);
  const auto data = data_folder(bases);
  const std::optional<std::filesystem::path> logs =
      data ? std::optional(*data / "logs") : std::nullopt;

  // Without any known folder the claim fails, and the program goes on as an instance
  // that no second start can signal.
  const auto instance_dir = hv::platform::default_instance_dir();
  auto instances =
      hv::platform::make_linux_instance_registry(instance_dir.value_or(std::filesystem::path{}));
  const auto key_dir = hv::platform::default_protection_key_dir();
  std::shared_ptr<hv::platform::DataProtector> protector =
      hv::platform::make_user_key_protector(key_dir);
  std::shared_ptr<hv::platform::AutostartStore> autostart;
  if (auto dir = hv::platform::default_autostart_dir()) {
    autostart = hv::platform::make_xdg_autostart_store(*dir);
  }
  // Every copy on the account learns where this one keeps its folders, and this one
  // where every other copy keeps its own.
  const auto account = hv::platform::this_account();
  const auto recorded = hv::platform::record_program_layout(hv::platform::process_environment(),
                                                            account, kRecordLockWait);
  if (recorded.error) {
    std::cerr << "velmarot: this start's folders are not in the account's record ("
              << recorded.folder.string() << ": " << recorded.error.message() << ")" << std::endl;
  }
  auto program_folders =
      std::make_shared<hv::platform::ProgramFolders>(hv::platform::process_environment(), account);
  auto built =
      hv::desktop::build_application({.kind = hv::core::AppKind::Velmarot,
                                      .bases = bases,
                                      .args = args,
                                      .instances = *instances,
                                      .protector = protector,
                                      .autostart = autostart.get(),
                                      .private_folders = hv::desktop::private_folders_from(
                                          [program_folders] { return program_folders->now(); })});
  if (!built) hv::desktop::fail_startup(built.error(), logs);
  if (const auto* running = std::get_if<hv::desktop::AlreadyRunning>(&*built)) {
    // A running copy without a window: its address, as its own start printed it.
    if (!running->address.empty()) std::cout << running->address << std::endl;
    return 0;
  }
  auto& application = std::get<hv::desktop::BuiltApplication>(*built);
  if (recorded.error) {
    hv::core::log_warn("hv_platform", "this start's folders are not in the account's record",
                       {{"record", recorded.folder.string()}, {"error", recorded.error.message()}});
  }

  auto bridge = start_context(logs);
  if (!bridge) hv::desktop::fail_fatal("Velmarot başlatılamadı: " + bridge.error(), logs);

  auto services = std::make_shared<hv::desktop::ShellServices>();
  services->events = std::make_shared<BridgeEvents>(**bridge);
  services->elevation = hv::platform::make_linux_elevation();
  services->autostart = autostart;
  if (std::getenv("DISPLAY") != nullptr) {
    services->open_screen = hv::platform::x11::x_screen_opener();
    services->open_injector = hv::platform::x11::xtest_injector_opener();
  }
  services->sound_source = hv::platform::make_pulse_loopback_source();
  services->package_version = hv::app::kPackageVersion;
  // A finished session of 3 s or more is reported to the configured account server.
  services->session_stats =
      hv::desktop::make_account_session_stats(hv::desktop::account_client(*application.state));

  auto desktop = open_desktop_host(args, **bridge, data);
  std::shared_ptr<hv::shell::HeadlessShell> headless;
  std::unique_ptr<ClipboardToolkit> clipboard_toolkit;
  if (desktop) {
    services->shell = desktop->shell;
    services->clipboard = hv::platform::gtk::make_gtk_clipboard(desktop->gtk);
    services->file_dialog = hv::platform::gtk::make_gtk_file_dialog(desktop->gtk);
  } else {
    headless = std::make_shared<hv::shell::HeadlessShell>(**bridge);
    services->shell = headless;
    clipboard_toolkit = ClipboardToolkit::start();
    services->clipboard = clipboard_toolkit
                              ? hv::platform::gtk::make_gtk_clipboard(clipboard_toolkit->gtk())
                              : hv::platform::make_in_process_clipboard();
  }
  const hv::desktop::AppHandle app(application.state, services);

  hv::desktop::register_commands((*bridge)->commands(), app);
  auto close_handler = [app](std::string_view label) {
    return hv::desktop::handle_window_close(app, label);
  };
  auto shown_handler = [app](std::string_view label) {
    hv::desktop::handle_window_shown(app, label);
  };
  if (desktop) {
    hv::shell::register_gtk_window_commands((*bridge)->commands(), desktop->shell);
    desktop->shell->set_close_handler(close_handler);
    desktop->shell->set_shown_handler(shown_handler);
  } else {
    hv::shell::register_headless_window_commands((*bridge)->commands(), headless);
    headless->set_close_handler(close_handler);
    headless->set_shown_handler(shown_handler);
  }
  std::optional<QuitOnSignals> quit_on_signals;
  if (desktop) {
    desktop->gtk->on_quit_signals([app] { hv::desktop::quit_app(app); });
  } else {
    quit_on_signals.emplace(app);
  }
  pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);

  if (auto made = services->shell->create_window(hv::shell::main_window_spec()); !made) {
    hv::desktop::fail_fatal("Velmarot başlatılamadı: " + made.error().text, logs);
  }
  hv::desktop::setup_app(app, application.title);
  if (headless) {
    const std::string address = *headless->address("main");
    std::cout << address << std::endl;
    // A later start has no window to bring forward: it is told this address instead
    // (through the instance socket, which only this user reaches).
    if (auto instance = hv::desktop::instance_event()) instance->answer_with(address);
  }

  const int code = desktop ? desktop->shell->run() : headless->run();
  // The close and shown handlers hold the application handle, which holds this shell:
  // letting go of them lets the state and the services go at exit.
  if (headless) {
    headless->set_close_handler(nullptr);
    headless->set_shown_handler(nullptr);
  }
  // Every thread of the program ends before what it uses is torn down: the objects
  // here, and at exit the libraries' global state (a thread still sealing a message
  // when the crypto library's clean-up runs crashes the process). One stuck inside a
  // server call past the limit would be cut off by that tear-down, so the process then
  // ends without it.
  const auto stop_by = std::chrono::steady_clock::now() + kStopLimit;
  const auto left = [stop_by] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        stop_by - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  const bool commands_ended = (*bridge)->stop_within(kStopLimit);
  const bool reports_ended = application.state->background.stop_within(left());
  // A clean quit leaves no lock file or socket behind; a later start claims afresh. It
  // also ends the show-request waiter.
  if (auto instance = hv::desktop::instance_event()) instance->release();
  const bool threads_ended = hv::desktop::end_program_threads(app, left());
  if (!commands_ended || !reports_ended || !threads_ended) {
    hv::core::log_warn("hv_desktop", "work still running at exit; ending without it",
                       {{"commands", commands_ended ? "ended" : "running"},
                        {"reports", reports_ended ? "ended" : "running"},
                        {"threads", threads_ended ? "ended" : "running"}});
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
