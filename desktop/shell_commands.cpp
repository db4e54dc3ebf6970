/*
 * Opens one of two fixed links, restarts the program elevated, and answers build and ping queries.
 * The restart reaches the platform and the program's exit through deps, where an empty callback is
 * skipped. Failures come back as fixed texts.
 */
#include "desktop/shell_commands.hpp"

#include "core/log.hpp"
#include "platform/process.hpp"

namespace hv::desktop {

std::expected<void, std::string> open_link(std::string_view kind, const std::string& opener) {
  std::string_view target;
  if (kind == "site")
    target = kMakerSiteUrl;
  else if (kind == "mail")
    target = kMakerMailUrl;
  else
    return std::unexpected(std::string(kUnknownLink));
  // The caller's kind only selects a constant and never becomes the target itself.
  if (!platform::spawn_detached_process(opener, {std::string(target)})) {
    return std::unexpected(std::string(kLinkOpenFailed));
  }
  return {};
}

std::expected<void, std::string> restart_as_admin(core::AppKind kind, const RestartAsAdmin& deps) {
  if (kind == core::AppKind::Viewer) return std::unexpected(std::string(kNotAllowedInSession));
  // Already elevated counts as success: nothing is started and neither callback runs, so the
  // program stays open.
  if (deps.elevation.is_elevated()) return {};
  if (!deps.program) return std::unexpected(std::string(kElevationFailed));
  auto started = deps.elevation.start_elevated(*deps.program, {std::string(kRelaunchArg)});
  if (!started) {
    return std::unexpected(std::string(
        started.error().kind == platform::ElevationError::Kind::Denied ? kElevationDenied
                                                                       : kElevationFailed));
  }
  core::log_info("security", "Client yönetici olarak yeniden başlatılıyor");
  // Reached only once the elevated copy has started; a denied or failed start has returned above
  // with this process still running. The session's end is announced before the exit is requested,
  // as the announcement needs a live process.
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

core::BackendPing ping_backend(const core::Clock& clock) {
  // Taken before the log call, so the measured time includes writing the log line.
  const auto start = clock.monotonic();
  core::log_info("hv_desktop", "ping_backend invoked");
  return core::ping_reply(core::whole_ms(clock.monotonic() - start), clock);
}

}  // namespace hv::desktop
