#pragma once
// The one application state that every command body and worker thread reaches, and the
// application handle through which threads reach it together with the window shell.
//
// Every mutable member has its own lock (`core::Guarded`) or is an atomic flag; the
// read-only members are set once when the state is built and never change.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "authentication/connection.hpp"
#include "core/app_config.hpp"
#include "core/branding.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runtime_info.hpp"
#include "desktop/frontend/event_emitter.hpp"
#include "desktop/link/channel.hpp"
#include "desktop/link/relaybridge.hpp"
#include "desktop/state/perf.hpp"
#include "desktop/state/unattended_runtime.hpp"
#include "desktop/state/viewer_runtime.hpp"
#include "platform/clipboard.hpp"
#include "platform/elevation.hpp"
#include "platform/process_usage.hpp"
#include "platform/window_shell.hpp"
#include "screen_capture/capture_settings.hpp"
#include "screen_capture/link_meter.hpp"

namespace hv::desktop {

class AppState;

// A boolean shared with the threads that read it without a lock.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
SharedFlag make_shared_flag(bool value);

// The last message from the peer over the session link, and whether it said bye.
struct LinkActivity {
  std::atomic<std::uint64_t> last_message_unix_ms{0};
  std::atomic<bool> bye_received{false};
};

// Sends the statistics of a finished session to the account server: the members
// "role", "seconds" and "peer" with the device's display ID. The failure's text on
// failure or refusal.
class SessionStatsPoster {
 public:
  virtual ~SessionStatsPoster() = default;
  virtual std::expected<void, std::string> post(std::string_view display_id,
                                                const core::JsonValue& members) = 0;
};

// What the window shell lends the program besides the state.
struct ShellServices {
  std::shared_ptr<platform::WindowShell> shell;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Elevation> elevation;
  // None: session statistics are not sent.
  std::shared_ptr<SessionStatsPoster> session_stats;
  // The application package's release version ("1.4.2").
  std::string package_version;
};

// The application handle: the state and the shell's services. Cheap to copy; a copy is
// what a thread takes with it.
class AppHandle {
 public:
  AppHandle(std::shared_ptr<AppState> state, std::shared_ptr<const ShellServices> services);

  AppState& state() const { return *state_; }
  const ShellServices& services() const { return *services_; }
  platform::WindowShell& shell() const { return *services_->shell; }
  EventEmitter& events() const { return *services_->events; }

 private:
  friend class WeakAppHandle;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const ShellServices> services_;
};

// A handle that does not keep the state alive; for what the state itself holds.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) : state_(app.state_), services_(app.services_) {}
  // The handle, or none once the state is gone.
  std::optional<AppHandle> lock() const;

 private:
  std::weak_ptr<AppState> state_;
  std::shared_ptr<const ShellServices> services_;
};

// The running session's record for the statistics report.
struct SessionLogRecord {
  std::chrono::steady_clock::time_point started;
  WeakAppHandle app;
  std::string role;  // "host" or "controller"
};
using SessionLogSlot = core::Guarded<std::optional<SessionLogRecord>>;

using ClientPart = core::Guarded<authentication::ConnectionState>;
using ViewerPart = core::Guarded<ViewerRuntime>;

// Everything the builder puts into a new state.
struct AppStateInit {
  core::AppKind kind = core::AppKind::Velmarot;
  core::AppPaths paths;
  core::AppConfig config;
  std::string config_source;
  core::Branding branding;
  std::string branding_source;
  // Present exactly for the kinds with a host side (client and unified).
  std::optional<authentication::ConnectionState> client_part;
  // Present exactly for the kinds with an operator side (viewer and unified).
  std::optional<ViewerRuntime> viewer_part;
  // The unattended-access settings as loaded (the defaults when unreadable).
  authentication::UnattendedStore unattended_store;
  core::StartupClock startup_clock;
  // None: this machine's own figures.
  std::shared_ptr<platform::ProcessUsageSource> process_usage;
  const core::Clock* clock = &core::system_clock();
};

class AppState {
 public:
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Read-only after the builder.
  const core::AppKind kind;
  const core::AppPaths paths;
  const core::AppConfig config;
  const std::string config_source;
  const core::Branding branding;
  const std::string branding_source;
  const std::shared_ptr<platform::ProcessUsageSource> process_usage;
  const core::Clock& clock;

  // The host side; null for the operator-only kind. Reached through `lock_client_state`.
  const std::unique_ptr<ClientPart> client_part;
  // The operator side; null for the host-only kind. Reached through `lock_viewer_state`.
  const std::unique_ptr<ViewerPart> viewer_part;

  // The presence status text shown to the front end; "idle" at start.
  core::Guarded<std::string> directory_status{std::string("idle")};
  core::Guarded<UnattendedRuntime> unattended;
  // Stop flag of the session worker thread that runs now, if any.
  core::Guarded<SharedFlag> session_stop;

  // Live permissions of the current session (host: what the user granted; operator:
  // files, clipboard and chat mirror what the host reported).
  const SharedFlag mouse_enabled = make_shared_flag(false);
  const SharedFlag keyboard_enabled = make_shared_flag(false);
  const SharedFlag files_enabled = make_shared_flag(false);
  const SharedFlag clipboard_enabled = make_shared_flag(false);
  const SharedFlag chat_enabled = make_shared_flag(false);
  // False only while an at-once accepted unattended session waits for its credentials.
  const SharedFlag unattended_verified = make_shared_flag(true);

  // What the operator asks of the stream and what the host's stream uses.
  const std::shared_ptr<core::Guarded<screen_capture::CaptureSettings>> capture_settings =
      std::make_shared<core::Guarded<screen_capture::CaptureSettings>>(
          screen_capture::default_capture_settings());

  const std::shared_ptr<LinkActivity> link_activity = std::make_shared<LinkActivity>();

  // The session's current peer link; created empty and never replaced.
  const std::shared_ptr<RelayBridge> relay_bridge = std::make_shared<RelayBridge>();
  // The encrypted channel of the current session, either role.
  core::Guarded<std::optional<SecureChannel>> secure_channel;

  // (session ID, relay ticket) of the last accepted session.
  core::Guarded<std::optional<std::pair<std::string, std::string>>> relay_ticket;
  core::Guarded<core::StartupClock> startup_clock;
  CpuSampleSlot cpu_sample;
  SessionLogSlot session_log;
  // Latest figures of an operator session's stream.
  core::Guarded<std::optional<screen_capture::LinkStats>> stream_stats;
};

}  // namespace hv::desktop
