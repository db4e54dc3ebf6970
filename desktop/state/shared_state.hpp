#pragma once
// Shared-state access for command bodies and worker threads: the locked host and
// operator parts, the status events, the activity mode and the connection code.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "authentication/records.hpp"
#include "desktop/book/book_records.hpp"
#include "desktop/state/activity_mode.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

inline constexpr std::string_view kClientLockFailed = "İstemci durumu kilitlenemedi";
inline constexpr std::string_view kViewerLockFailed = "Viewer durumu kilitlenemedi";
inline constexpr std::string_view kDirectoryLockFailed = "Dizin durumu kilitlenemedi";
// The operator error's text for a program without an operator side.
inline constexpr std::string_view kNotViewer = "not viewer";

using ClientLock = ClientPart::Lock;
using ViewerLock = ViewerPart::Lock;
using DirectoryLock = core::Guarded<std::string>::Lock;

// The host part under its lock; "not client" without a host part, the fixed text when
// the lock is poisoned.
std::expected<ClientLock, std::string> lock_client_state(AppState& state);
// The operator part under its lock; "not viewer" without an operator part, the fixed
// text when the lock is poisoned.
std::expected<ViewerLock, std::string> lock_viewer_state(AppState& state);
// The directory status text under its lock; the fixed text when the lock is poisoned.
std::expected<DirectoryLock, std::string> lock_directory_status(AppState& state);

// Sends `client-status` to all windows, then opens the request toast for an incoming
// request or takes an open toast away. A refused event is logged.
void emit_client_status(const AppHandle& app, const authentication::ClientStatus& status);

// Sends `viewer-status` to all windows; a refused event is logged.
void emit_viewer_status(const AppHandle& app, const ViewerState& status);

// From the operator side when the program is operator-only or the operator side is
// busy, else from the host side; "idle" when the side's lock can't be had.
ActivityMode activity_mode(AppState& state);
// Whether the operator side has an open session or a request in flight.
bool viewer_session_active(AppState& state);
// The device's display ID (nine digits) from the host part; none without one.
std::optional<std::string> connection_code(AppState& state);

}  // namespace hv::desktop
