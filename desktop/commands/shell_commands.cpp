/*
 * Carries out the small commands about the program and its desktop: starting an outside program,
 * restarting elevated, and collecting facts for the front end. Failures meant for the user come
 * back as the error text of a `std::expected`, while the plain readers return their payload
 * directly. State and services arrive through the handle or as parameters, and nothing is kept
 * here between calls.
 */
#include "desktop/commands/shell_commands.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/program/single_instance.hpp"
#include "desktop/program/system_info.hpp"
#include "desktop/signaling/account.hpp"
#include "desktop/state/shared_state.hpp"
#include "platform/process.hpp"

namespace hv::desktop {

// The caller passes a kind, not an address, so only the two built-in constants can reach the
// opener. The match is exact: "Site" answers `kUnknownLink`.
std::expected<void, std::string> open_link(std::string_view kind, const std::string& opener) {
  std::string_view target;
  if (kind == "site")
    target = kMakerSiteUrl;
  else if (kind == "mail")
    target = kMakerMailUrl;
  else
    return std::unexpected(std::string(kUnknownLink));
  if (!platform::spawn_detached_process(opener, {std::string(target)})) {
    return std::unexpected(std::string(kLinkOpenFailed));
  }
  return {};
}

std::expected<void, std::string> restart_as_admin(core::AppKind kind, const RestartAsAdmin& deps) {
  // Tested before the elevation check, so the operator-only program is refused even when it
  // already runs elevated.
  if (kind == core::AppKind::Viewer) return std::unexpected(std::string(kNotAllowedInSession));
  if (deps.elevation.is_elevated()) return {};
  if (!deps.program) return std::unexpected(std::string(kElevationFailed));
  // The new process is started before anything is ended. When that fails or the user declines,
  // this function returns early and the present program, with its session, runs on.
  auto started = deps.elevation.start_elevated(*deps.program, {std::string(kRelaunchSwitch)});
  if (!started) {
    return std::unexpected(std::string(
        started.error().kind == platform::ElevationError::Kind::Denied ? kElevationDenied
                                                                       : kElevationFailed));
  }
  core::log_info("security", "Client yönetici olarak yeniden başlatılıyor");
  // The session's end is reported before the exit is requested, while the program is still
  // running. Both callbacks are tested first because calling an empty `std::function` throws.
  if (deps.notify_session_end_before_exit) deps.notify_session_end_before_exit();
  if (deps.request_exit) deps.request_exit();
  return {};
}

core::BuildInfo get_app_info(core::AppKind kind, std::string_view app_name, std::uint8_t phase,
                             std::string_view package_version) {
  core::BuildInfo info = core::runtime_info(kind, app_name, phase);
  info.version = package_version;
  return info;
}

core::BuildInfo get_app_info(const AppHandle& app) {
  const AppState& state = app.state();
  return get_app_info(state.kind, state.branding.app_name, state.config.app.phase,
                      app.services().package_version);
}

// Elapsed time comes from the monotonic clock, so a change of the wall clock during the call
// cannot distort it.
core::BackendPing ping_backend(const core::Clock& clock) {
  const auto start = clock.monotonic();
  core::log_info("hv_desktop", "ping_backend invoked");
  return core::ping_reply(core::whole_ms(clock.monotonic() - start), clock);
}

BrandingPayload get_branding(const AppState& state) {
  return {state.branding, state.branding_source};
}

PathsInfo get_runtime_status(const AppState& state) {
  // Paths that are not valid UTF-8 are shown with replacement characters.
  auto text = [](const std::filesystem::path& p) { return core::utf8_lossy(p.native()); };
  return {
      state.config_source,        state.branding_source,           text(state.paths.logs_dir),
      text(state.paths.data_dir), state.config.app.default_locale, state.config.app.default_theme};
}

std::expected<DirectoryStatus, std::string> get_directory_status(AppState& state) {
  auto status = lock_directory_status(state);
  if (!status) return std::unexpected(status.error());
  // The first `*` reaches the guard and the second the text. The result is built while `status`
  // still holds the lock.
  return DirectoryStatus{**status};
}

ElevationStatus get_elevation_status(platform::Elevation& elevation) {
  return {true, elevation.is_elevated()};
}

bool copy_connection_code(const AppHandle& app) {
  std::string code;
  {
    // The inner block gives the host lock back before the clipboard is called, so a slow clipboard
    // cannot hold up other users of the host state.
    auto host = lock_client_state(app.state());
    if (!host) return false;
    code = (*host)->client_status_snapshot().display_id;
  }
  if (auto r = app.services().clipboard->set_text(code); !r) {
    core::log_warn("hv_desktop", "bağlantı kodu panoya kopyalanamadı", {{"error", r.error()}});
    return false;
  }
  return true;
}

AccountClient account_client(const AppState& state) {
  const SystemInfo& system = system_info();
  return AccountClient({state.config.account_url, system.computer_name, system.os_text});
}

std::expected<void, std::string> send_feedback(const AppHandle& app, std::string_view kind,
                                               std::string_view message, std::string_view email) {
  AppState& state = app.state();
  // A device without a connection code can still send feedback, with an empty text in its place.
  return account_client(state).send_feedback_post(connection_code(state).value_or(""), kind,
                                                  message, email, app.services().package_version);
}

}  // namespace hv::desktop
