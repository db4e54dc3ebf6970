#include "desktop/session/teardown.hpp"

#include <utility>

#include "desktop/session/sessionlog.hpp"

namespace hv::desktop {

void stop_session_worker(AppState& state) {
  finish_session_log(state);
  if (auto slot = state.session_stop.lock()) {
    if (SharedFlag stop = std::exchange(**slot, nullptr)) stop->store(true);
  }
}

void reset_host_session(const AppHandle& app) {
  AppState& state = app.state();
  for (const auto* flag : {&state.mouse_enabled, &state.keyboard_enabled, &state.files_enabled,
                           &state.clipboard_enabled, &state.chat_enabled}) {
    (*flag)->store(false);
  }
  state.relay_bridge->clear_relay_link();
  stop_session_worker(state);
  // The next hosted session starts from the default stream settings, not from what
  // the last operator asked for.
  if (auto settings = state.capture_settings->lock()) {
    **settings = screen_capture::default_capture_settings();
  }
  if (auto channel = state.secure_channel.lock()) (*channel)->reset();
  if (auto unattended = state.unattended.lock()) {
    (*unattended)->pending.reset();
    (*unattended)->notice.reset();
  }
  state.unattended_verified->store(true);
  if (app.shell().has_window("notice")) (void)app.shell().destroy("notice");
}

}  // namespace hv::desktop
