/*
 * Gives commands and threads checked access to the host and operator parts, and derives status
 * events and the activity mode from them. The lock helpers turn an absent part or a failed lock
 * into an error text, which the activity functions read as idle. Status events go to the windows
 * first; a client status then also drives the request toast and the session notice.
 */
#include "desktop/state/shared_state.hpp"

#include "authentication/error.hpp"
#include "core/log.hpp"
#include "desktop/frontend/aux_windows.hpp"
#include "desktop/state/session_notice.hpp"

namespace hv::desktop {

std::expected<ClientLock, std::string> lock_client_state(AppState& state) {
  if (!state.client_part) {
    return std::unexpected(authentication::fmt_auth_error(authentication::AuthError::not_client()));
  }
  auto lock = state.client_part->lock();
  if (!lock) return std::unexpected(std::string(kClientLockFailed));
  // The lock moves into the result, so the part stays locked for as long as the caller keeps the
  // returned value.
  return std::move(*lock);
}

std::expected<ViewerLock, std::string> lock_viewer_state(AppState& state) {
  if (!state.viewer_part) return std::unexpected(std::string(kNotViewer));
  auto lock = state.viewer_part->lock();
  if (!lock) return std::unexpected(std::string(kViewerLockFailed));
  return std::move(*lock);
}

std::expected<DirectoryLock, std::string> lock_directory_status(AppState& state) {
  auto lock = state.directory_status.lock();
  if (!lock) return std::unexpected(std::string(kDirectoryLockFailed));
  return std::move(*lock);
}

void emit_client_status(const AppHandle& app, const authentication::ClientStatus& status) {
  // A refused event does not end the function: the toast and the notice are still brought into
  // line with the status.
  if (auto r = app.events().emit("client-status", authentication::client_status_to_json(status));
      !r) {
    core::log_warn("hv_desktop", "client-status event failed", {{"error", r.error()}});
  }
  const auto& shell = app.services().shell;
  const std::string& short_name = app.state().branding.short_name;
  if (status.status == "incoming") {
    start_request_toast_thread(shell, short_name, true);
  } else if (request_toast_may_exist(*shell)) {
    start_request_toast_thread(shell, short_name, false);
  }
  // The window test covers the status that arrives after a session has ended: no session ID is
  // left, but an open notice must still be taken away.
  if (status.secure_session_id || shell->has_window("notice")) update_session_notice(app);
}

void emit_viewer_status(const AppHandle& app, const ViewerState& status) {
  if (auto r = app.events().emit("viewer-status", to_json(status)); !r) {
    core::log_warn("hv_desktop", "viewer-status event failed", {{"error", r.error()}});
  }
}

namespace {

// Reads the entries without locking, so the caller must hold the operator part's lock.
bool has_active_request(const ViewerRuntime& viewer) {
  for (const auto& entry : viewer.book.entries) {
    if (entry.active_request_id) return true;
  }
  return false;
}

// An open session outranks a request in flight, so a side with both reports Session.
ActivityMode viewer_activity(AppState& state) {
  auto viewer = lock_viewer_state(state);
  if (!viewer) return ActivityMode::Idle;
  if ((*viewer)->session_id) return ActivityMode::Session;
  if (has_active_request(**viewer)) return ActivityMode::Active;
  return ActivityMode::Idle;
}

ActivityMode host_activity(AppState& state) {
  auto host = lock_client_state(state);
  if (!host) return ActivityMode::Idle;
  const auto& connection = **host;
  if (connection.secure_session_id()) return ActivityMode::Session;
  if (connection.client_status_snapshot().pending_request) return ActivityMode::Active;
  return ActivityMode::Idle;
}

}  // namespace

// A lock that can't be had counts as not busy, which lets the activity mode fall back to the host
// side.
bool viewer_session_active(AppState& state) {
  auto viewer = lock_viewer_state(state);
  return viewer && ((*viewer)->session_id || has_active_request(**viewer));
}

ActivityMode activity_mode(AppState& state) {
  // The lock taken by the busy check is released when it returns, before viewer_activity takes it
  // again. If the operator side has only a request in flight, the result is Active and the host
  // side is not asked.
  const bool operator_side =
      state.kind == core::AppKind::Viewer ||
      (state.kind == core::AppKind::Velmarot && viewer_session_active(state));
  return operator_side ? viewer_activity(state) : host_activity(state);
}

std::optional<std::string> connection_code(AppState& state) {
  auto host = lock_client_state(state);
  if (!host) return std::nullopt;
  return (*host)->identity().display_id();
}

}  // namespace hv::desktop
