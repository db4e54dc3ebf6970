#pragma once
// The one application state that every command body and worker thread reaches.
//
// Every mutable member has its own lock (`core::Guarded`) or is an atomic flag; the
// read-only members are set once when the state is built and never change.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "authentication/connection.hpp"
#include "core/app_config.hpp"
#include "core/branding.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/paths.hpp"
#include "core/runtime_info.hpp"
#include "core/threads.hpp"
#include "desktop/book/viewer_runtime.hpp"
#include "desktop/signaling/signal.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/state/exchange_state.hpp"
#include "desktop/state/perf.hpp"
#include "desktop/state/session_state.hpp"
#include "desktop/state/unattended_runtime.hpp"
#include "platform/process_usage.hpp"
#include "update/staged.hpp"

namespace hv::desktop {

class InputSender;
struct TransferState;
using TransferStateHandle = std::shared_ptr<TransferState>;

// The update steps of this run: the package that the download command staged and
// verified (the only one the apply command starts), and whether an update step runs.
struct UpdateSlot {
  core::Guarded<std::shared_ptr<update::VerifiedPackage>> staged;
  std::atomic<bool> busy{false};
};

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
  // The file-transfer state (`init_transfer_state`); none: files are not exchanged.
  TransferStateHandle transfers;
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

  // The signalling server's client, shared by every session thread of both sides (it
  // keeps the relay tickets that prove the session calls). Its base is `signaling_url`,
  // or `api_url` when that is empty.
  const std::shared_ptr<const SignalingClient> signaling;

  // The presence status text shown to the front end; "idle" at start.
  core::Guarded<std::string> directory_status{std::string("idle")};
  core::Guarded<UnattendedRuntime> unattended;
  // Operator: the unattended credentials that `connect_to_device` parks for the worker
  // loop to send once over the new session's channel. Memory only, never logged.
  core::Guarded<std::optional<UnattendedLogin>> pending_unattended_login;
  // What the current session owns.
  SessionState session;
  // Updates of the session's corner notice asked for and not yet carried out
  // (session_notice.hpp).
  std::atomic<unsigned> notice_updates{0};
  core::Guarded<core::StartupClock> startup_clock;
  // Every file transfer of the process, made once at start-up; null when none was made.
  const TransferStateHandle transfers;
  // The chat of the current session and the clipboard memory, both for the life of the
  // process; shared with the session threads.
  const std::shared_ptr<ChatState> chat = std::make_shared<ChatState>();
  const std::shared_ptr<ClipboardMemory> clipboard_memory = std::make_shared<ClipboardMemory>();
  // The operator's input sender, started by the first input event.
  core::Guarded<std::shared_ptr<InputSender>> input_sender;
  CpuSampleSlot cpu_sample;
  UpdateSlot update;
  // Reports to the servers that go on after a session ended; declared last, so that they
  // end before the rest of the state goes.
  core::BackgroundTasks background;
};

// The current encrypted channel's handle, taken under the channel's lock so that the
// caller sends outside it (a slow envelope post never holds the lock); null while no
// encrypted channel is up.
std::shared_ptr<ChannelHandle> current_channel_handle(AppState& state);
// Seals `message` on the current channel and sends it outside the channel's lock. False
// when no encrypted channel is up, or, with `only_when_peer_ready`, when the peer has not
// said it is ready yet.
bool send_on_current_channel(AppState& state, Role own_role, std::span<const std::uint8_t> message,
                             bool only_when_peer_ready = false);

}  // namespace hv::desktop
