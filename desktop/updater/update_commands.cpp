/*
 * Splits the update into separate calls that meet in one slot, `state.update.staged`. Downloading
 * fills the slot with a verified package; applying takes it from there, checks it again, starts it
 * and empties the slot. Both hold the step guard for their whole run, so a second step gets
 * `kUpdateBusy` instead of waiting. Checking for a newer version neither takes the guard nor
 * touches the slot.
 */
#include "desktop/updater/update_commands.hpp"

#include <thread>

#include "core/utf8.hpp"

namespace hv::desktop {

std::expected<update::UpdateStatus, std::string> check_for_updates(const AppHandle& app,
                                                                   const UpdaterHost& host) {
  auto settings = update_settings(app.state());
  if (!settings) return std::unexpected(settings.error());
  const update::UpdateClient client(host.tls);
  auto status = client.check_update(settings->source, settings->key, update_app_name(app.state()),
                                    app.services().package_version, settings->channel);
  if (!status) return std::unexpected(update_failure(status.error()));
  return std::move(*status);
}

// Versions are not compared here: an older package can be staged, and `apply_verified_update`
// refuses it.
std::expected<core::JsonValue, std::string> download_and_verify_update(const AppHandle& app,
                                                                       const UpdaterHost& host) {
  AppState& state = app.state();
  const UpdateStepGuard step(state.update);
  if (!step.held()) return std::unexpected(std::string(kUpdateBusy));
  auto settings = update_settings(state);
  if (!settings) return std::unexpected(settings.error());
  const update::UpdateClient client(host.tls);
  auto staged = client.download_and_stage_package(settings->source, settings->key,
                                                  update_app_name(state), settings->channel,
                                                  update::staging_dir(state.paths.data_dir));
  if (!staged) return std::unexpected(update_failure(staged.error()));
  auto kept = std::make_shared<update::VerifiedPackage>(std::move(*staged));
  using core::JsonValue;
  // Built before `kept` is moved into the slot, because it reads the package through that pointer.
  auto answer = JsonValue::object()
                    .set("kind", JsonValue::string(update::package_kind_name(kept->package().kind)))
                    .set("ok", JsonValue::boolean(true))
                    .set("path", JsonValue::string(kept->path().string()))
                    .set("verified", JsonValue::boolean(true))
                    .set("version", JsonValue::string(kept->package().version));
  // Replaces a package staged earlier. A failed download returns before this and leaves the
  // earlier one in place.
  auto slot = state.update.staged.lock_ignoring_poison();
  *slot = std::move(kept);
  return answer;
}

std::expected<update::InstallCommand, std::string> apply_verified_update(
    const AppHandle& app, const UpdaterHost& host, std::string_view package_path) {
  AppState& state = app.state();
  const UpdateStepGuard step(state.update);
  if (!step.held()) return std::unexpected(std::string(kUpdateBusy));
  const std::filesystem::path path(core::utf8_trim(package_path));
  // Copies the shared pointer, so the package stays alive without holding the slot's lock through
  // the recheck and the start.
  std::shared_ptr<update::VerifiedPackage> staged = *state.update.staged.lock_ignoring_poison();
  // Only the file this run staged and checked, still at its place, ever starts.
  if (!staged || path.empty() || staged->path() != path || !staged->is_at(path))
    return std::unexpected(std::string(kUpdateFailed));
  if (auto same = staged->recheck(); !same) return std::unexpected(update_failure(same.error()));
  if (!update::is_newer_version(staged->package().version, app.services().package_version))
    return std::unexpected(std::string(kAlreadyLatest));
  const auto program = host.program_file ? host.program_file() : std::nullopt;
  // An Exe package has to replace a known program file; an installer can do without and gets an
  // empty path below.
  if (staged->package().kind == update::PackageKind::Exe && !program)
    return std::unexpected(update_failure(update::UpdateError::io(
        std::errc::no_such_file_or_directory, "program dosyası bilinmiyor")));
  auto started = update::launch_installer(*staged, program.value_or(std::filesystem::path()));
  // A failed start leaves the slot filled, so the same package can be applied again.
  if (!started) return std::unexpected(update_failure(started.error()));
  *state.update.staged.lock_ignoring_poison() = nullptr;
  // The new program file waits for this program to end before it takes over.
  if (staged->package().kind == update::PackageKind::Exe) {
    std::this_thread::sleep_for(host.quit_pause);
    if (host.quit) host.quit();
  }
  return std::move(*started);
}

}  // namespace hv::desktop
