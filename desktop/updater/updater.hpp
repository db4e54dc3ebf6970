#pragma once
// The updater service: whether a newer program exists, and its installation with
// progress events, after which the program leaves for the new one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/state/app_state.hpp"
#include "update/client.hpp"
#include "update/manifest.hpp"

namespace hv::desktop {

inline constexpr std::string_view kUpdateNotConfigured = "Güncelleme yapılandırılmamış.";
inline constexpr std::string_view kUpdateFailed = "Güncelleme doğrulanamadı veya uygulanamadı.";
inline constexpr std::string_view kAlreadyLatest = "Zaten en son sürümü kullanıyorsunuz.";
inline constexpr std::string_view kNewVersionStartFailed = "Yeni sürüm başlatılamadı: ";
inline constexpr std::string_view kUpdateBusy = "Bir güncelleme zaten sürüyor.";
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";
inline constexpr std::string_view kUninstallerName = "uninstall";
inline constexpr std::string_view kWriteProbeName = ".velmarot-yazma-denemesi";
// The private folder beside a portable program where its replacement is fetched.
inline constexpr std::string_view kPortableStagingName = ".velmarot-guncelleme";
// The key that verifies manifests when the configuration names none. Empty: updates
// stay off until a key is configured.
inline constexpr std::string_view kBuiltinUpdateKey = "";
inline constexpr auto kProgressSpacing = std::chrono::milliseconds(150);

// What the updater needs of the running program besides the state.
struct UpdaterHost {
  // The running program's file; none when it cannot be learned.
  std::function<std::optional<std::filesystem::path>()> program_file;
  // Ends the application (sets the quitting flag, reports a running session's end).
  std::function<void()> quit;
  // Between the start of the new program and quitting.
  std::chrono::milliseconds quit_pause{400};
  // Null: the shared TLS configuration.
  std::shared_ptr<const networking::TlsConfig> tls;
};
// The host of this process: its program file from the system, and `quit`.
UpdaterHost running_updater_host(std::function<void()> quit);

// The configured manifest source: trimmed; a web address or an absolute path as it is;
// otherwise joined to the data folder when that names a regular file, else unchanged.
// Empty: not configured.
std::string update_manifest_source(const AppState& state);
// The configured key, trimmed, or the built-in one.
std::string update_public_key_hex(const AppState& state);
// The manifest's application name: "client", "viewer" or "velmarot".
std::string_view update_app_name(const AppState& state);
// An installed copy has an executable regular file "uninstall" beside the program.
bool is_installed_copy(const std::optional<std::filesystem::path>& program);

// Spaces download events: the first piece always reports, later ones when the spacing
// has passed since the last report, and the piece that completes a known total always.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressPacer(Clock::time_point start) : last_(start - std::chrono::seconds(1)) {}
  bool due(std::uint64_t done, std::uint64_t total, Clock::time_point now);

 private:
  Clock::time_point last_;
};

// Marks an update step as running for its lifetime; `held()` is false when another one
// already runs.
class UpdateStepGuard {
 public:
  explicit UpdateStepGuard(UpdateSlot& slot) : slot_(slot), held_(!slot.busy.exchange(true)) {}
  ~UpdateStepGuard() {
    if (held_) slot_.busy.store(false);
  }
  UpdateStepGuard(const UpdateStepGuard&) = delete;
  UpdateStepGuard& operator=(const UpdateStepGuard&) = delete;
  bool held() const { return held_; }

 private:
  UpdateSlot& slot_;
  bool held_;
};

// The source and key of a call, or "not configured" when either is empty.
struct UpdateSettings {
  std::string source;
  std::string key;
  update::UpdateChannel channel = update::UpdateChannel::Stable;
};
std::expected<UpdateSettings, std::string> update_settings(const AppState& state);

// The user text of a failed update step, logged first.
std::string update_failure(const update::UpdateError& error);

// `get_update_status`: the newer version for this copy (installer or program file).
std::expected<UpdateInfo, std::string> read_update_status(const AppHandle& app,
                                                          const UpdaterHost& host);
// `install_update`: fetches and checks the newer version, starts it, then quits.
std::expected<void, std::string> download_and_install_update(const AppHandle& app,
                                                             const UpdaterHost& host);

}  // namespace hv::desktop
