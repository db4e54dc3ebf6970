#pragma once
// The application builder: loads everything the program needs at start, in a fixed
// order, makes sure only one instance runs and assembles the one application state.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/paths.hpp"
#include "core/startup_error.hpp"
#include "desktop/exchange/private_folders.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/autostart.hpp"
#include "platform/data_protection.hpp"
#include "platform/single_instance.hpp"

namespace hv::desktop {

struct BuildInputs {
  core::AppKind kind = core::AppKind::Velmarot;
  std::optional<core::UserBaseFolders> bases;
  std::span<const std::string> args;
  platform::InstanceRegistry& instances;
  // Protects the device secret and the operator's saved password; shared with the
  // operator state, which keeps it for every later save of the address book.
  std::shared_ptr<platform::DataProtector> protector;
  // Where the unified program takes over the earlier product's autostart entry; none:
  // autostart is unknown and nothing is moved.
  platform::AutostartStore* autostart = nullptr;
  // Every folder in which the program keeps data, configuration, keys or run-time state,
  // in any layout (see platform::ProgramFolders), as they are at each request: no peer
  // reaches them.
  ProgramFolderSource private_folders = {};
};

struct BuiltApplication {
  std::shared_ptr<AppState> state;
  // The main window's title for the kind, from the branding.
  std::string title;
};

// Another instance runs (it was asked to show its window unless "--background").
struct AlreadyRunning {
  // Its main page's address, when it has no window of its own (see InstanceOutcome).
  std::string address;
};

using BuildOutcome = std::variant<BuiltApplication, AlreadyRunning>;

inline constexpr std::string_view kAlreadyRunningText =
    "Velmarot zaten açık; çalışan kopyanın penceresi öne getirildi";
inline constexpr std::string_view kAlreadyRunningWithoutWindowText =
    "Velmarot is already running without a window; open its address in a browser";
// The running copy did not answer within platform::kInstanceAnswerWait.
inline constexpr std::string_view kRunningCopySilentText =
    "Velmarot zaten açık, ancak çalışan kopya 2 saniye içinde yanıt vermedi";
static_assert(platform::kInstanceAnswerWait == std::chrono::seconds(2));

// The start-up steps. The single-instance check of the unified program comes before
// any data file (the identity) may be created, so that two starts at once cannot both
// create one. A fatal step's error is returned for `fail_startup`.
std::expected<BuildOutcome, core::StartupError> build_application(const BuildInputs& in);

// The fatal start-up text ("uygulama başlatılamadı: ...") with a line feed, to
// standard error and, when the logs folder exists, appended to "startup-error.log"
// there (a desktop program's standard error is seen by nobody). Never returns: exit 101.
[[noreturn]] void fail_startup(const core::StartupError& error,
                               const std::optional<std::filesystem::path>& logs_dir);

// The same for a fatal message that is no start-up error.
[[noreturn]] void fail_fatal(std::string_view message,
                             const std::optional<std::filesystem::path>& logs_dir);

}  // namespace hv::desktop
