#pragma once
// How long a session lasted, reported to the account server when it ends.
#include <cstdint>
#include <string_view>

#include "desktop/signaling/account.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

inline constexpr std::string_view kHostRole = "host";
inline constexpr std::string_view kControllerRole = "controller";
// Sessions shorter than this many whole seconds are not reported.
inline constexpr std::uint64_t kMinReportedSessionSecs = 3;

// Starts a record now, replacing (unreported) any unfinished one. A poisoned slot
// keeps no record.
void begin_session_log(SessionLogSlot& slot, const AppHandle& app, std::string_view role);
// Takes the record out and, for a session of at least 3 whole seconds, reports it on
// one of the state's background tasks: {"role", "seconds", "peer": null} posted with the
// device's display ID; nothing without a display ID or a poster. A failed report is
// logged. A poisoned slot is left as it is.
void finish_session_log(AppState& state);

// Posts session statistics through `client`.
std::shared_ptr<SessionStatsPoster> make_account_session_stats(AccountClient client);
// The text of a failed account post, for the log.
std::string account_failure_text(const AccountFailure& failure);

}  // namespace hv::desktop
