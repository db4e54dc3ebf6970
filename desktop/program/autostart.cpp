/*
 * Builds the command that starts the program at login and keeps it in the autostart store. One
 * function builds that command for both writing and checking, so an entry counts as current when
 * it equals what would be written now, in the present environment. Taking over the old entry
 * writes through the same path as the user's setting.
 */
#include "desktop/program/autostart.hpp"

#include "core/log.hpp"

namespace hv::desktop {
namespace {
constexpr std::string_view kTarget = "hv_desktop::background::autostart_impl";
}

ProgramPath running_program_file() {
  std::error_code ec;
  // Linux keeps this link to the running executable, so the result depends on neither the
  // arguments nor the working directory.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(std::string(kProgramPathUnknown));
  return path;
}

std::vector<std::string> login_command(const std::filesystem::path& program,
                                       const platform::EnvLookup& env) {
  constexpr std::string_view kBackground = "--background";
  // A relative launcher path is passed over and the program itself is used.
  if (auto launcher = env("HV_LAUNCHER");
      launcher && std::filesystem::path(*launcher).is_absolute()) {
    return {*launcher, std::string(kBackground)};
  }
  std::vector<std::string> command;
  // Login need not share the present working directory: started in /srv, a value of ca.pem becomes
  // HV_TLS_CERT=/srv/ca.pem. If no absolute path can be made, the value goes in unchanged.
  if (auto cert = env("HV_TLS_CERT"); cert && !cert->empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*cert, ec);
    command = {"/usr/bin/env", "HV_TLS_CERT=" + (ec ? *cert : absolute.string())};
  }
  command.push_back(program.string());
  command.push_back(std::string(kBackground));
  return command;
}

std::expected<void, std::string> set_autostart_entry(platform::AutostartStore& store,
                                                     const ProgramPath& program, bool enabled,
                                                     const platform::EnvLookup& env) {
  (void)store.remove(kLegacyAutostartEntry);
  if (enabled) {
    if (!program) return std::unexpected(std::string(kProgramPathUnknown));
    if (!store.write(kAutostartEntry, login_command(*program, env))) {
      return std::unexpected(std::string(kAutostartWriteFailed));
    }
    return {};
  }
  if (store.remove(kAutostartEntry)) return {};
  // A failed removal is an error only while the entry can still be read, so turning off what was
  // never on succeeds.
  if (store.read(kAutostartEntry)) return std::unexpected(std::string(kAutostartRemoveFailed));
  return {};
}

void migrate_autostart_entry(platform::AutostartStore& store, const ProgramPath& program,
                             const platform::EnvLookup& env) {
  if (!store.read(kLegacyAutostartEntry)) return;
  // An entry already under the present name is left as it is; only the old one goes.
  if (!store.read(kAutostartEntry)) {
    if (auto r = set_autostart_entry(store, program, true, env); !r) {
      core::log_warn(kTarget, "eski Windows ile başlat ayarı taşınamadı", {{"error", r.error()}});
      return;
    }
  }
  (void)store.remove(kLegacyAutostartEntry);
  core::log_info(kTarget, "Windows ile başlat ayarı KUP7'dan Velmarot'e taşındı");
}

bool autostart_enabled(platform::AutostartStore& store, const ProgramPath& program,
                       const platform::EnvLookup& env) {
  if (!program) return false;
  auto command = store.read(kAutostartEntry);
  if (!command || command->empty()) return false;
  // The second test accepts this program with other arguments and compares text only, so
  // /opt/a/../b matches /opt/b. An entry that begins with /usr/bin/env has to pass the exact
  // comparison.
  return *command == login_command(*program, env) ||
         std::filesystem::path(command->front()).lexically_normal() == program->lexically_normal();
}

std::expected<bool, std::string> set_autostart(core::AppKind kind, platform::AutostartStore& store,
                                               const ProgramPath& program, bool enabled,
                                               const platform::EnvLookup& env) {
  if (kind != core::AppKind::Velmarot) return std::unexpected(std::string(kNotAllowedInSession));
  if (auto r = set_autostart_entry(store, program, enabled, env); !r) {
    return std::unexpected(r.error());
  }
  core::log_info("security", "Windows ile başlat ayarı değişti", {{"enabled", enabled}});
  // Read back from the store, so the answer reflects the entry and not the request.
  return autostart_enabled(store, program, env);
}

}  // namespace hv::desktop
