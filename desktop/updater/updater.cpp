/*
 * Updates the program in one call: read the settings, fetch the verified manifest, choose the
 * package for this kind of copy, download it, start it and quit. A portable program in a writable
 * folder is replaced first; otherwise the download starts from where it landed.
 * `read_update_status` uses the same choice but downloads no package. The step guard in the state
 * keeps two installations from overlapping, and the small setting readers are shared with the
 * step-by-step commands.
 */
#include "desktop/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "update/check.hpp"
#include "update/installer.hpp"

namespace hv::desktop {

namespace {

using update::PackageKind;

// Where a download lands and under which name. `replaces` also decides whether `folder` is a
// private one to be removed afterwards.
struct Target {
  std::filesystem::path folder;
  std::string file_name;
  // The program file this download replaces; none when it is started where it lands.
  std::optional<std::filesystem::path> replaces;
};

// Whether an empty file can be made (and is removed again) in `folder`.
bool folder_writable(const std::filesystem::path& folder) {
  // Tries a real write instead of reading permission bits, which would miss cases such as a
  // read-only mount. `O_NOFOLLOW` makes the open fail if the name is a symbolic link, so no file
  // elsewhere is emptied.
  const auto probe = folder / kWriteProbeName;
  core::UniqueFd fd(
      ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  fd.reset();
  ::unlink(probe.c_str());
  return true;
}

// Three outcomes, for 2.4.0: an installed copy stages `Velmarot-Setup-2.4.0`; a portable one in a
// writable folder puts `Velmarot-Portable-2.4.0` into a private folder beside the program; any
// other portable one puts it into `updates` in the data folder, with nothing to replace.
Target install_target(const AppState& state, const std::optional<std::filesystem::path>& program,
                      bool installed, const std::string& version) {
  // The version is text from the manifest and becomes part of a file name here, so it goes through
  // `safe_file_name` first.
  const std::string safe_version = update::safe_file_name(version);
  if (installed)
    return {update::staging_dir(state.paths.data_dir), "Velmarot-Setup-" + safe_version, {}};
  const std::string name = "Velmarot-Portable-" + safe_version;
  if (program && folder_writable(program->parent_path()))
    return {program->parent_path() / kPortableStagingName, name, program};
  return {state.paths.data_dir / "updates", name, {}};
}

void emit_progress(const AppHandle& app, const UpdateProgress& progress) {
  (void)app.events().emit(kUpdateProgressEvent, to_json(progress));
}

std::string start_failure(std::string_view reason) {
  return std::string(kNewVersionStartFailed) + std::string(reason);
}

}  // namespace

UpdaterHost running_updater_host(std::function<void()> quit) {
  UpdaterHost host;
  // Asked at each call. When the path can't be found the copy counts as portable, with no file to
  // replace.
  host.program_file = []() -> std::optional<std::filesystem::path> {
    auto path = platform::current_executable();
    if (!path) return std::nullopt;
    return *path;
  };
  host.quit = std::move(quit);
  return host;
}

// Web addresses and absolute paths come back trimmed. A relative name such as `local.json` becomes
// a path in the data folder if a regular file is there, and otherwise stays as written.
std::string update_manifest_source(const AppState& state) {
  const std::string trimmed(core::utf8_trim(state.config.update.manifest_url));
  if (trimmed.empty() || update::is_web_address(trimmed)) return trimmed;
  const std::filesystem::path path(trimmed);
  if (path.is_absolute()) return trimmed;
  const auto joined = state.paths.data_dir / path;
  std::error_code ec;
  if (std::filesystem::is_regular_file(joined, ec)) return joined.string();
  return trimmed;
}

std::string update_public_key_hex(const AppState& state) {
  const std::string_view configured = core::utf8_trim(state.config.update.public_key_hex);
  return std::string(configured.empty() ? core::utf8_trim(kBuiltinUpdateKey) : configured);
}

std::string_view update_app_name(const AppState& state) { return core::app_kind_name(state.kind); }

// An unknown program, a missing uninstaller, a directory of that name or a file that can't be
// executed all mean a portable copy.
bool is_installed_copy(const std::optional<std::filesystem::path>& program) {
  if (!program) return false;
  const auto uninstaller = program->parent_path() / kUninstallerName;
  struct stat st {};
  return ::stat(uninstaller.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(uninstaller.c_str(), X_OK) == 0;
}

// `last_` moves only when an event is let through, so held-back pieces don't push the next one
// further away. A finished download passes whatever the spacing; a total of 0 means unknown and
// never counts as finished.
bool ProgressPacer::due(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
  if (now - last_ < kProgressSpacing && !(total != 0 && done >= total)) return false;
  last_ = now;
  return true;
}

std::expected<UpdateSettings, std::string> update_settings(const AppState& state) {
  UpdateSettings settings{update_manifest_source(state), update_public_key_hex(state),
                          update::parse_update_channel(state.config.update.channel)};
  // Without a key nothing could be verified: the update is off, and nothing is fetched.
  if (settings.source.empty() || settings.key.empty())
    return std::unexpected(std::string(kUpdateNotConfigured));
  return settings;
}

// The detailed text goes into `map_user_error`, with `kUpdateFailed` as the general answer, and
// only the resulting user text is returned.
std::string update_failure(const update::UpdateError& error) {
  return core::map_user_error(error.logged(), kUpdateFailed).text;
}

namespace {

// Owns its manifest and package, so it stays valid after the client that fetched them is gone.
struct Choice {
  update::UpdateManifest manifest;
  update::UpdatePackage package;
  std::optional<std::filesystem::path> program;
  bool installed = false;
};

// The verified manifest's package for this copy: an installer for an installed copy,
// the program file for a portable one.
std::expected<Choice, std::string> choose_package(const AppHandle& app, const UpdaterHost& host) {
  const AppState& state = app.state();
  auto settings = update_settings(state);
  if (!settings) return std::unexpected(settings.error());
  const update::UpdateClient client(host.tls);
  auto manifest = client.fetch_verified_manifest(settings->source, settings->key);
  if (!manifest) return std::unexpected(update_failure(manifest.error()));
  Choice choice;
  choice.program = host.program_file ? host.program_file() : std::nullopt;
  // The kind of copy settles the kind of package, with no fallback: a portable copy offered only
  // an installer ends in `NoPackage`.
  choice.installed = is_installed_copy(choice.program);
  auto package = update::find_package_of_kind(
      *manifest, update_app_name(state), settings->channel, update::kUpdatePlatform,
      choice.installed ? PackageKind::Nsis : PackageKind::Exe);
  if (!package)
    return std::unexpected(
        update_failure(update::UpdateError::of(update::UpdateErrorKind::NoPackage)));
  choice.manifest = std::move(*manifest);
  choice.package = std::move(*package);
  return choice;
}

}  // namespace

// Takes no step guard, so it can answer while an installation runs. An older or equal version is
// still reported as the latest, with `available` false.
std::expected<UpdateInfo, std::string> read_update_status(const AppHandle& app,
                                                          const UpdaterHost& host) {
  auto choice = choose_package(app, host);
  if (!choice) return std::unexpected(choice.error());
  const std::string& current = app.services().package_version;
  return UpdateInfo{update::is_newer_version(choice->package.version, current),
                    current,
                    choice->package.version,
                    choice->manifest.notes,
                    choice->manifest.published,
                    choice->installed};
}

std::expected<void, std::string> download_and_install_update(const AppHandle& app,
                                                             const UpdaterHost& host) {
  // Held until the function returns, so through download, replacement and the pause before
  // quitting.
  const UpdateStepGuard step(app.state().update);
  if (!step.held()) return std::unexpected(std::string(kUpdateBusy));
  auto choice = choose_package(app, host);
  if (!choice) return std::unexpected(choice.error());
  const update::UpdatePackage& package = choice->package;
  // Compared before the download, so a package of the same or an older version is never fetched.
  if (!update::is_newer_version(package.version, app.services().package_version))
    return std::unexpected(std::string(kAlreadyLatest));

  const Target target =
      install_target(app.state(), choice->program, choice->installed, package.version);
  ProgressPacer pacer(ProgressPacer::Clock::now());
  auto on_piece = [&](std::uint64_t done, std::uint64_t total) {
    if (pacer.due(done, total, ProgressPacer::Clock::now()))
      emit_progress(app, {"download", done, total});
  };
  const update::UpdateClient client(host.tls);
  auto fetched = client.fetch_package(package, target.folder, target.file_name, on_piece);
  // The private folder beside the program goes once it is empty again.
  auto drop_folder = [&] {
    // `remove` deletes a directory only when it is empty, and the error code swallows a refusal: a
    // folder that still holds something stays, and the update goes on.
    std::error_code ec;
    if (target.replaces) std::filesystem::remove(target.folder, ec);
  };
  if (!fetched) {
    drop_folder();
    return std::unexpected(update_failure(fetched.error()));
  }
  core::log_info("security", "güncelleme indirildi ve doğrulandı",
                 {{"version", package.version}, {"installed", choice->installed}});

  if (target.replaces) {
    auto replaced = fetched->replace_program(*target.replaces);
    // Called before the result is looked at, so the folder is cleared after a failed replacement
    // as well.
    drop_folder();
    if (!replaced) return std::unexpected(start_failure(replaced.error().text()));
  }
  std::vector<std::string> args;
  // Only the portable program gets `--relaunch`; an installer is started without arguments.
  if (!choice->installed) args.emplace_back(update::kRelaunchArgument);
  // A failure here returns before the restart event and the quit, so the old program keeps running
  // and shows the error.
  if (auto started = fetched->start(args); !started)
    return std::unexpected(start_failure(started.error()));
  // Announced only once the new program runs.
  emit_progress(app, {"restart", 0, 0});
  std::this_thread::sleep_for(host.quit_pause);
  if (host.quit) host.quit();
  return {};
}

}  // namespace hv::desktop
