/*
 * Turns the start-up inputs into one shared application state, or reports that another copy is
 * already running. Paths come first, since configuration, branding and logs are located through
 * them; logging then starts with the configured level. The unified program next takes over old
 * data and claims the single instance, and only then are the identity and the address book loaded.
 * Errors from required steps go back to the caller, which can pass them to the fatal exit
 * functions here; those write the message and end the process.
 */
#include "desktop/program/builder.hpp"

#include <cstdio>
#include <cstdlib>

#include "authentication/connection.hpp"
#include "authentication/error.hpp"
#include "authentication/unattended.hpp"
#include "core/app_config.hpp"
#include "core/branding.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/runtime_info.hpp"
#include "desktop/book/viewer_book.hpp"
#include "desktop/exchange/transfer_manager.hpp"
#include "desktop/program/autostart.hpp"
#include "desktop/program/single_instance.hpp"

namespace hv::desktop {

namespace {

constexpr std::string_view kTarget = "hv_desktop";
constexpr std::string_view kStartupErrorFile = "startup-error.log";

std::string_view window_title(core::AppKind kind, const core::Branding& branding) {
  switch (kind) {
    case core::AppKind::Client:
      return branding.client_window_title;
    case core::AppKind::Viewer:
      return branding.viewer_window_title;
    case core::AppKind::Velmarot:
      return branding.unified_window_title;
  }
  // Reached only if the value matches none of the cases above.
  return branding.unified_window_title;
}

// Writes without the logger, because a fatal error can come before logging is set up.
void write_fatal(std::string_view message, const std::optional<std::filesystem::path>& logs_dir) {
  const std::string line = std::string(message) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::error_code ec;
  // The error code overload keeps a failed check from throwing; a missing folder is not created,
  // and the message then goes to standard error alone.
  if (!logs_dir || !std::filesystem::is_directory(*logs_dir, ec)) return;
  const auto path = *logs_dir / kStartupErrorFile;
  // A failed write is ignored, as nothing is left to report it to.
  if (auto fd = core::open_private_append(path)) (void)core::write_all(fd->get(), line);
}

// What a second start found of the running copy.
std::string_view second_start_text(const InstanceOutcome& claim) {
  // Silence is tested first: without an answer, an empty address says nothing about whether the
  // other copy has a window.
  if (claim.reply == RunningCopyReply::Silent) return kRunningCopySilentText;
  return claim.running_address.empty() ? kAlreadyRunningText : kAlreadyRunningWithoutWindowText;
}

}  // namespace

void fail_fatal(std::string_view message, const std::optional<std::filesystem::path>& logs_dir) {
  write_fatal(message, logs_dir);
  // Ends at once, without running destructors or exit handlers or being sure to flush stdio, which
  // is why the message is flushed when it is written.
  std::_Exit(101);
}

void fail_startup(const core::StartupError& error,
                  const std::optional<std::filesystem::path>& logs_dir) {
  fail_fatal(core::fatal_startup_text(error), logs_dir);
}

std::expected<BuildOutcome, core::StartupError> build_application(const BuildInputs& in) {
  auto startup_clock = core::start_clock();
  auto paths = core::resolve_app_paths(in.kind, in.bases);
  if (!paths) return std::unexpected(paths.error());
  auto config = core::load_app_config(core::app_config_path(*paths));
  if (!config) return std::unexpected(config.error());
  auto branding = core::load_branding(core::branding_path(*paths));
  if (!branding) return std::unexpected(branding.error());
  const auto app_name = core::app_kind_name(in.kind);
  // Failed logging does not stop the start; the reason goes to standard error instead.
  if (auto logging = core::init_logging(paths->logs_dir, app_name, config->config.app.log_level);
      !logging) {
    std::fputs(("logging init: " + logging.error().display() + "\n").c_str(), stderr);
  }

  if (in.kind == core::AppKind::Velmarot) {
    auto copied = core::migrate_legacy_data(*paths, in.bases);
    if (!copied.empty()) {
      std::string files;
      // Joins the names with commas and no leading one: a and b give "a,b".
      for (const auto& name : copied) files += (files.empty() ? "" : ",") + name;
      core::log_info(kTarget, "eski KUP7/Client/Viewer verisi Velmarot'e kopyalandı",
                     {{"files", files}});
    }
    if (in.autostart) migrate_autostart_entry(*in.autostart, running_program_file());
    // Before any data file is created: two starts at once must not both make one.
    auto claim = acquire_single_instance({.registry = in.instances,
                                          .clock = core::system_clock(),
                                          .sleep =
                                              [](std::chrono::milliseconds d) {
                                                ::usleep(static_cast<useconds_t>(d.count()) * 1000);
                                              }},
                                         instance_key(paths->data_dir), in.args);
    // A second start is a normal outcome, not an error, so it returns a value and the caller
    // decides what to do with the address.
    if (!claim.is_instance) {
      core::log_info(kTarget, second_start_text(claim));
      return AlreadyRunning{std::move(claim.running_address)};
    }
    // Only the copy that won the claim gets this far, so the signal handed on belongs to the
    // running instance.
    set_instance_event(std::move(claim.signal));
  }

  AppStateInit init;
  init.kind = in.kind;
  // The Client gets only this part, the Viewer only the one below, and the unified program both.
  // The protector is dereferenced here, so it must not be null for any kind but the Viewer.
  if (in.kind != core::AppKind::Viewer) {
    auto client =
        authentication::init_connection_state(core::device_identity_path(*paths), *in.protector);
    if (!client) {
      return std::unexpected(
          core::StartupError::identity(authentication::fmt_auth_error(client.error())));
    }
    init.client_part.emplace(std::move(*client));
  }
  if (in.kind != core::AppKind::Client) {
    auto viewer = load_viewer_book(core::viewer_book_path(*paths), in.protector);
    if (!viewer) return std::unexpected(core::StartupError::viewer(viewer.error().display()));
    init.viewer_part.emplace(std::move(*viewer));
  }

  // Taken before the unattended settings and the transfer state are loaded, so the logged time
  // leaves them out.
  const auto startup_ms = core::mark_startup(startup_clock);
  core::log_info(kTarget, "application bootstrap complete",
                 {{"app", std::string(app_name)},
                  {"phase", std::to_string(config->config.app.phase)},
                  {"config", config->source},
                  {"branding", branding->source},
                  {"startup_ms", std::to_string(startup_ms)}});

  // Unlike the identity and the address book, this result is stored without a check here, so it
  // does not end the start.
  init.unattended_store =
      authentication::load_unattended_config(paths->data_dir / "unattended.json");
  // Copied rather than moved, because the data folder is still needed below for the transfer
  // state.
  init.paths = *paths;
  // The configuration and branding are moved out from here on, so the log entry above has to read
  // their sources first.
  init.config = std::move(config->config);
  init.config_source = std::move(config->source);
  init.branding = std::move(branding->branding);
  init.branding_source = std::move(branding->source);
  init.startup_clock = startup_clock;
  init.transfers =
      init_transfer_state(paths->data_dir, in.kind == core::AppKind::Client, in.private_folders);
  BuiltApplication built;
  // The title is read from the branding inside init, so it must be made before init is moved into
  // the state.
  built.title = std::string(window_title(in.kind, init.branding));
  built.state = std::make_shared<AppState>(std::move(init));
  return built;
}

}  // namespace hv::desktop
