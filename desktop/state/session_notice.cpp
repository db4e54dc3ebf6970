/*
 * Decides whether the notice window should stand and opens or destroys it to match. Each update
 * gathers the facts afresh on a detached thread, and an atomic counter in the shared state folds
 * overlapping requests into the one thread already running.
 */
#include "desktop/state/session_notice.hpp"

#include <variant>

#include "core/threads.hpp"
#include "desktop/frontend/aux_windows.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

SessionNoticeFacts current_facts(const AppHandle& app) {
  AppState& state = app.state();
  SessionNoticeFacts facts;
  // The host lock ends with this block, so it is not held while the unattended lock is taken or
  // the shell is asked.
  if (auto host = lock_client_state(state)) {
    facts.session_hosted = (*host)->secure_session_id().has_value();
  }
  facts.credentials_awaited = !state.session.unattended_verified->load();
  if (auto unattended = state.unattended.lock()) {
    facts.unattended = (*unattended)->notice.has_value();
  }
  facts.main_window_shown = main_window_shown(app.shell());
  return facts;
}

void apply_session_notice(const AppHandle& app) {
  platform::WindowShell& shell = app.shell();
  if (session_notice_wanted(current_facts(app))) {
    open_notice_thread(shell, app.state().branding.short_name);
  } else if (shell.has_window("notice")) {
    (void)shell.destroy("notice");
  }
}

}  // namespace

bool session_notice_wanted(const SessionNoticeFacts& facts) {
  // An accepted session with the main window minimised gets the notice, and with the window shown
  // it does not; a verified unattended one gets it either way.
  return facts.session_hosted && !facts.credentials_awaited &&
         (facts.unattended || !facts.main_window_shown);
}

std::optional<UnattendedNotice> get_unattended_notice(AppState& state) {
  if (auto unattended = state.unattended.lock(); unattended && (*unattended)->notice) {
    return (*unattended)->notice;
  }
  auto host = lock_client_state(state);
  if (!host) return std::nullopt;
  const auto session_id = (*host)->secure_session_id();
  const auto* accepted = std::get_if<authentication::RequestAccepted>(&(*host)->request_state());
  if (!session_id || accepted == nullptr) return std::nullopt;
  return UnattendedNotice{.session_id = *session_id,
                          .label = accepted->request.viewer_label,
                          .started_unix_ms = accepted->accepted_unix_ms,
                          .unattended = false};
}

void update_session_notice(const AppHandle& app) {
  std::atomic<unsigned>& asked = app.state().notice_updates;
  // A running update takes this one in before it ends.
  if (asked.fetch_add(1) != 0) return;
  const bool started = core::spawn_detached("session notice", [app] {
    std::atomic<unsigned>& updates = app.state().notice_updates;
    unsigned taken = 0;
    do {
      // The count is read before the facts, so a change during the apply stays counted. With 1
      // taken and two more requests arriving, fetch_sub returns 3, the loop runs again, takes 2
      // and ends at zero.
      taken = updates.load();
      apply_session_notice(app);
    } while (updates.fetch_sub(taken) != taken);
  });
  // Without this reset the count would stay above zero and every later request would return early,
  // waiting for a thread that does not exist.
  if (!started) asked.store(0);
}

bool session_notice_settled(AppState& state) { return state.notice_updates.load() == 0; }

}  // namespace hv::desktop
