#pragma once
// Starting the program hidden in the tray at login, and taking over the earlier
// product's entry.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "platform/autostart.hpp"
#include "platform/known_folders.hpp"

namespace hv::desktop {

inline constexpr std::string_view kAutostartEntry = "Velmarot";
inline constexpr std::string_view kLegacyAutostartEntry = "KUP7";

inline constexpr std::string_view kProgramPathUnknown = "Uygulama yolu bulunamadı.";
inline constexpr std::string_view kAutostartWriteFailed = "Windows ile başlat ayarı kaydedilemedi.";
inline constexpr std::string_view kAutostartRemoveFailed =
    "Windows ile başlat ayarı kaldırılamadı.";

// The running program's file, or why it is unknown.
using ProgramPath = std::expected<std::filesystem::path, std::string>;
// This process's own program file.
ProgramPath running_program_file();

// The command that starts this program at login, hidden, able to reach its server as it
// does now: the launcher that set it up (`HV_LAUNCHER`, an absolute path: scripts/run.sh,
// which also starts the local signalling server) with "--background"; otherwise the
// program with "--background", through `env` with the CA file it trusts (`HV_TLS_CERT`,
// made absolute) when one is set.
std::vector<std::string> login_command(const std::filesystem::path& program,
                                       const platform::EnvLookup& env);

// Writes the login command or removes the entry; always removes the earlier product's
// entry first. A Turkish text on failure.
std::expected<void, std::string> set_autostart_entry(
    platform::AutostartStore& store, const ProgramPath& program, bool enabled,
    const platform::EnvLookup& env = platform::process_environment());

// Moves the earlier product's entry over to this program's; problems are logged.
void migrate_autostart_entry(platform::AutostartStore& store, const ProgramPath& program,
                             const platform::EnvLookup& env = platform::process_environment());

// Whether autostart is on: the entry is the login command, or starts this very program.
bool autostart_enabled(platform::AutostartStore& store, const ProgramPath& program,
                       const platform::EnvLookup& env = platform::process_environment());

inline constexpr std::string_view kNotAllowedInSession = "Bu izin oturumda kapalı.";

// Body of the `set_autostart` command: only the unified program may change the entry.
// Answers whether autostart is on afterwards.
std::expected<bool, std::string> set_autostart(
    core::AppKind kind, platform::AutostartStore& store, const ProgramPath& program, bool enabled,
    const platform::EnvLookup& env = platform::process_environment());

}  // namespace hv::desktop
