#pragma once
// Starting the program hidden in the tray at login, and taking over the earlier
// product's entry.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "platform/autostart.hpp"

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

// Writes (program, "--background") or removes the entry; always removes the earlier
// product's entry first. A Turkish text on failure.
std::expected<void, std::string> set_autostart_entry(platform::AutostartStore& store,
                                                     const ProgramPath& program, bool enabled);

// Moves the earlier product's entry over to this program's; problems are logged.
void migrate_autostart_entry(platform::AutostartStore& store, const ProgramPath& program);

// Whether autostart is on: the entry exists and starts this very program.
bool autostart_enabled(platform::AutostartStore& store, const ProgramPath& program);

inline constexpr std::string_view kNotAllowedInSession = "Bu izin oturumda kapalı.";

// Body of the `set_autostart` command: only the unified program may change the entry.
// Answers whether autostart is on afterwards.
std::expected<bool, std::string> set_autostart(core::AppKind kind, platform::AutostartStore& store,
                                               const ProgramPath& program, bool enabled);

}  // namespace hv::desktop
