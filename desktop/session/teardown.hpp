#pragma once
// The end of a session: stopping its worker thread and tearing a hosted session down.
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

// Finishes the session log and stops the running session worker.
void stop_session_worker(AppState& state);
// Tears a hosted session down: the session log finished and the worker stopped, the
// wait for unattended credentials and its notice ended, the session state reset
// (`SessionState::reset`); the notice window is then taken away (on the notice's own
// thread, see session_notice.hpp).
void reset_host_session(const AppHandle& app);

}  // namespace hv::desktop
