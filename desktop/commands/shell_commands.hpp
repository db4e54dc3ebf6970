#pragma once
// Bodies of the small commands about the program itself and the desktop around it.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/runtime_info.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/program/autostart.hpp"
#include "desktop/signaling/account.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/elevation.hpp"

namespace hv::desktop {

inline constexpr std::string_view kMakerSiteUrl = "https://velmarot.example/";
inline constexpr std::string_view kMakerMailUrl = "mailto:destek@velmarot.example";
inline constexpr std::string_view kUnknownLink = "Bilinmeyen bağlantı.";
inline constexpr std::string_view kLinkOpenFailed = "Bağlantı açılamadı.";
inline constexpr std::string_view kElevationFailed = "Uygulama yönetici olarak başlatılamadı.";
inline constexpr std::string_view kElevationDenied = "Yönetici izni verilmedi.";

// Opens the maker's site ("site") or a new e-mail to the maker ("mail") with the
// desktop's default program through `opener`, without waiting for it.
std::expected<void, std::string> open_link(std::string_view kind,
                                           const std::string& opener = "xdg-open");

struct RestartAsAdmin {
  platform::Elevation& elevation;
  ProgramPath program;
  // Reports a running session's end, waiting at most 3 s.
  std::function<void()> notify_session_end_before_exit;
  // Asks the shell to end the program with exit code 0.
  std::function<void()> request_exit;
};

// Restarts the program elevated with "--relaunch" and then ends this one; nothing to
// do when already elevated. Refused in the operator-only program.
std::expected<void, std::string> restart_as_admin(core::AppKind kind, const RestartAsAdmin& deps);

// What program this is: `runtime_info` with the application package's own version.
core::BuildInfo get_app_info(core::AppKind kind, std::string_view app_name, std::uint8_t phase,
                             std::string_view package_version);

// The same for the running program: its kind, brand, configured phase and package.
core::BuildInfo get_app_info(const AppHandle& app);

// The liveness reply; its elapsed time is the time this call took (as a rule 0).
core::BackendPing ping_backend(const core::Clock& clock = core::system_clock());

// The loaded brand record and where it came from.
BrandingPayload get_branding(const AppState& state);
// Where the configuration, brand, logs and data are, and the starting locale and theme.
PathsInfo get_runtime_status(const AppState& state);
// A copy of the directory status text; the fixed lock text when its lock is poisoned.
std::expected<DirectoryStatus, std::string> get_directory_status(AppState& state);
// Elevation is always supported; whether this process runs elevated.
ElevationStatus get_elevation_status(platform::Elevation& elevation);

inline constexpr std::string_view kCopyCodeFailed = "Bağlantı kodu kopyalanamadı.";

// Puts the device's connection code, grouped as "123 456 789", on the clipboard.
// False without a host part, with a poisoned host lock or when the clipboard refuses
// (logged); the command then answers `kCopyCodeFailed`.
bool copy_connection_code(const AppHandle& app);

// The client of the account server of the configuration, posting this computer's name
// and system description.
AccountClient account_client(const AppState& state);

// Sends the user's feedback to the account server of the configuration, with the
// device's connection code (empty without one) and the package version. Fails with the
// server's refusal text, or "İşlem şu an tamamlanamadı." when no answer was had.
std::expected<void, std::string> send_feedback(const AppHandle& app, std::string_view kind,
                                               std::string_view message, std::string_view email);

}  // namespace hv::desktop
