#pragma once
// The corner notice of a hosted session: it tells the host's user that the screen is
// shared, by whom and since when, and offers to disconnect. It stands for the whole of an
// unattended session, and for a session the user accepted while the main window is out of
// view (hidden or minimised), so that a session never runs unseen.
#include <optional>

#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

struct SessionNoticeFacts {
  // A secure session runs with this device as host.
  bool session_hosted = false;
  // An unattended session still waits for its credentials (nothing is shared yet).
  bool credentials_awaited = false;
  // The session's unattended credentials were verified.
  bool unattended = false;
  // The main window is shown and not minimised.
  bool main_window_shown = false;
};

bool session_notice_wanted(const SessionNoticeFacts& facts);

// What the notice shows: the verified unattended session's record, else the hosted
// session's operator and the time of the accept; none without a hosted session.
std::optional<UnattendedNotice> get_unattended_notice(AppState& state);

// Opens the notice or takes it away as the session and the main window stand when it
// runs, on a thread of its own. Updates asked for while one runs are carried out after
// it, one at a time, so the last word always follows the last change.
void update_session_notice(const AppHandle& app);
// Whether no update is asked for or running.
bool session_notice_settled(AppState& state);

}  // namespace hv::desktop
