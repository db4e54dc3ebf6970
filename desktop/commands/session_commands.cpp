/*
 * Adapts the front end's session commands to the functions that run sessions: arguments are read
 * from `CommandArgs`, the work is handed on, and the outcome is turned into JSON. A bad argument
 * ends a command before anything has been changed. Host-side commands answer with the client
 * status, operator-side ones with the viewer state, and errors pass through with their text
 * unchanged. Switching unattended access also moves the start-at-login entry, and its answer
 * reports both.
 */
#include "desktop/commands/session_commands.hpp"

#include "core/log.hpp"
#include "desktop/program/autostart.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/session/operator_requests.hpp"
#include "desktop/session/operator_worker.hpp"
#include "desktop/session/unattended_access.hpp"
#include "desktop/state/session_notice.hpp"

namespace hv::desktop {

namespace {

constexpr std::string_view kTarget = "hv_desktop";

CommandAnswer status_answer(const std::expected<ClientStatus, std::string>& status) {
  if (!status) return std::unexpected(status.error());
  return authentication::client_status_to_json(*status);
}

// There are three outcomes: an error for a value that cannot be read, an empty optional, or the
// permissions. The empty optional is no failure and goes on to `accept_connection` as it is.
std::expected<std::optional<Permissions>, std::string> read_permissions(const CommandArgs& args) {
  return args.optional_record<Permissions>("permissions", authentication::permissions_from_value);
}

// Whether the start-at-login entry exists.
bool autostart_on(const AppHandle& app) {
  // Without an autostart store the answer is off. Only the presence of the entry counts, not what
  // it holds.
  const auto& store = app.services().autostart;
  return store != nullptr && store->read(kAutostartEntry).has_value();
}

// Turns the start at login on or off along with unattended access; a failure is logged.
void follow_with_autostart(const AppHandle& app, bool enabled, std::string_view failure_message) {
  // An absent store is turned into an ordinary write failure, so both cases end in the same
  // warning. Nothing is returned, so the calling command carries on either way.
  const auto& store = app.services().autostart;
  std::expected<void, std::string> outcome =
      store ? set_autostart_entry(*store, running_program_file(), enabled)
            : std::unexpected(std::string(kAutostartWriteFailed));
  if (!outcome) core::log_warn(kTarget, failure_message, {{"error", outcome.error()}});
}

CommandAnswer viewer_answer(const std::expected<ViewerState, std::string>& state) {
  if (!state) return std::unexpected(state.error());
  return to_json(*state);
}

// The start-at-login entry is read anew for each answer, so after a failed write the front end
// sees the entry as it really stands and not as it was asked for.
CommandAnswer unattended_status_answer(const AppHandle& app) {
  auto status = unattended_status(app.state(), autostart_on(app));
  if (!status) return std::unexpected(status.error());
  return to_json(*status);
}

}  // namespace

CommandAnswer get_client_status_command(const AppHandle& app, const CommandArgs&) {
  return status_answer(get_client_status(app.state()));
}

CommandAnswer accept_connection_command(const AppHandle& app, const CommandArgs& args) {
  auto permissions = read_permissions(args);
  if (!permissions) return std::unexpected(permissions.error());
  auto request_id = args.optional_text("requestId");
  if (!request_id) return std::unexpected(request_id.error());
  return status_answer(accept_connection(app, *permissions, *request_id));
}

CommandAnswer reject_connection_command(const AppHandle& app, const CommandArgs& args) {
  auto request_id = args.optional_text("requestId");
  if (!request_id) return std::unexpected(request_id.error());
  return status_answer(reject_connection(app, *request_id));
}

// Here the permissions are required, whereas accepting a connection may leave them out.
CommandAnswer update_connection_permissions_command(const AppHandle& app, const CommandArgs& args) {
  auto permissions =
      args.record<Permissions>("permissions", authentication::permissions_from_value);
  if (!permissions) return std::unexpected(permissions.error());
  return status_answer(update_connection_permissions(app, *permissions));
}

CommandAnswer disconnect_connection_command(const AppHandle& app, const CommandArgs&) {
  return status_answer(disconnect_connection(app));
}

// All three arguments are read before the first change, so a bad `consent` leaves the stored
// credentials as they were.
CommandAnswer enable_unattended_command(const AppHandle& app, const CommandArgs& args) {
  auto username = args.text("username");
  if (!username) return std::unexpected(username.error());
  auto password = args.text("password");
  if (!password) return std::unexpected(password.error());
  auto consent = args.boolean("consent");
  if (!consent) return std::unexpected(consent.error());
  // Storing comes before the autostart change: if it is refused, the start-at-login entry stays
  // untouched.
  if (auto stored = store_unattended_credentials(app.state(), *username, *password, *consent);
      !stored) {
    return std::unexpected(stored.error());
  }
  follow_with_autostart(app, true, "gözetimsiz erişim: Windows ile başlat ayarlanamadı");
  core::log_info("security", "gözetimsiz erişim açıldı");
  return unattended_status_answer(app);
}

// Access is cleared first, and if that fails the start at login is kept. Once it is cleared, a
// failed autostart change is only logged and does not turn the command into an error.
CommandAnswer disable_unattended_command(const AppHandle& app, const CommandArgs&) {
  if (auto cleared = clear_unattended_access(app.state()); !cleared) {
    return std::unexpected(cleared.error());
  }
  follow_with_autostart(app, false, "gözetimsiz erişim: Windows ile başlat kapatılamadı");
  core::log_info("security", "gözetimsiz erişim kapatıldı");
  return unattended_status_answer(app);
}

CommandAnswer get_unattended_status_command(const AppHandle& app, const CommandArgs&) {
  return unattended_status_answer(app);
}

CommandAnswer get_unattended_notice_command(const AppHandle& app, const CommandArgs&) {
  auto notice = get_unattended_notice(app.state());
  // Having no notice to show is a normal answer, given as JSON null and not as an error.
  if (!notice) return core::JsonValue::null();
  return to_json(*notice);
}

// Only `targetId` must be present. The unattended name and password travel on as optionals, so a
// call without them is still valid at this point.
CommandAnswer connect_to_device_command(const AppHandle& app, const CommandArgs& args) {
  auto target = args.text("targetId");
  if (!target) return std::unexpected(target.error());
  auto user = args.optional_text("unattendedUser");
  if (!user) return std::unexpected(user.error());
  auto password = args.optional_text("unattendedPassword");
  if (!password) return std::unexpected(password.error());
  return viewer_answer(connect_to_device(app, {*target, *user, *password}));
}

CommandAnswer cancel_connection_request_command(const AppHandle& app, const CommandArgs&) {
  return viewer_answer(cancel_connection_request(app));
}

CommandAnswer disconnect_viewer_session_command(const AppHandle& app, const CommandArgs&) {
  return viewer_answer(disconnect_viewer_session(app));
}

}  // namespace hv::desktop
