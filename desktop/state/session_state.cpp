#include "desktop/state/session_state.hpp"

namespace hv::desktop {

SharedFlag make_shared_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

std::array<const SharedFlag*, 5> SessionState::live_permission_flags() const {
  return {&mouse_enabled, &keyboard_enabled, &files_enabled, &clipboard_enabled, &chat_enabled};
}

void SessionState::stop_worker() {
  if (auto slot = session_stop.lock()) {
    if (SharedFlag stop = std::exchange(**slot, nullptr)) stop->store(true);
  }
}

void SessionState::reset() {
  for (const SharedFlag* flag : live_permission_flags()) (*flag)->store(false);
  screen_enabled->store(false);
  relay_bridge->clear_relay_link();
  stop_worker();
  if (auto settings = capture_settings->lock()) {
    **settings = screen_capture::default_capture_settings();
  }
  if (auto channel = secure_channel.lock()) (*channel)->reset();
  unattended_verified->store(true);
}

void SessionState::remember_relay_ticket(std::string_view session_id,
                                         const std::optional<std::string>& ticket) {
  auto slot = relay_ticket.lock();
  if (!slot || !ticket) return;
  **slot = std::pair(std::string(session_id), *ticket);
}

std::optional<std::string> SessionState::relay_ticket_for(std::string_view session_id) {
  auto slot = relay_ticket.lock();
  if (!slot || !**slot || (**slot)->first != session_id) return std::nullopt;
  return (**slot)->second;
}

}  // namespace hv::desktop
