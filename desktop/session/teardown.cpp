#include "desktop/session/teardown.hpp"

#include "desktop/exchange/chat.hpp"
#include "desktop/session/sessionlog.hpp"
#include "desktop/state/session_notice.hpp"

namespace hv::desktop {

void stop_session_worker(AppState& state) {
  finish_session_log(state);
  state.session.stop_worker();
}

void reset_host_session(const AppHandle& app) {
  AppState& state = app.state();
  // The session's thread is told to stop, then the permissions go off before the rest of
  // the session comes down: nothing the peer still sends is applied, and what the thread
  // still handles counts as after the end, not as refused for want of a permission. The
  // reset below repeats both.
  stop_session_worker(state);
  for (const auto* flag : state.session.live_permission_flags()) (*flag)->store(false);
  // The wait for unattended credentials ends before the reset raises the verified flag,
  // so that the session never shows as verified while a wait is still recorded.
  if (auto unattended = state.unattended.lock()) {
    (*unattended)->pending.reset();
    (*unattended)->notice.reset();
  }
  state.session.reset();
  clear_chat_history(state);
  update_session_notice(app);
}

}  // namespace hv::desktop
