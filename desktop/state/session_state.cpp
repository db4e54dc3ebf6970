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
  // The session's receive thread waits on the link: it sees the stop now.
  relay_bridge->interrupt_receivers();
}

void SessionState::reset_capture_settings() {
  if (auto settings = capture_settings->lock()) {
    **settings = screen_capture::default_capture_settings();
  }
}

bool SessionState::claim_worker(std::string_view session_id, const SharedFlag& stop) {
  auto slot = session_stop.lock();
  if (!slot || workers_closed_.load()) return false;
  {
    auto channel = secure_channel.lock();
    if (!channel || !**channel || (**channel)->session_id != session_id || !(**channel)->key) {
      return false;
    }
  }
  if (SharedFlag earlier = std::exchange(**slot, stop)) {
    earlier->store(true);
    relay_bridge->interrupt_receivers();
  }
  return true;
}

bool SessionState::worker_running() {
  auto slot = session_stop.lock();
  return slot && **slot != nullptr;
}

bool SessionState::take_peer_bye() {
  return worker_running() && link_activity->bye_received.exchange(false);
}

void SessionState::close_workers() {
  {
    // Under the slot's lock: a claim either came first (and is stopped below) or is refused.
    const auto slot = session_stop.lock();
    workers_closed_.store(true);
  }
  stop_worker();
}

void SessionState::reset() {
  for (const SharedFlag* flag : live_permission_flags()) (*flag)->store(false);
  screen_enabled->store(false);
  relay_bridge->clear_relay_link();
  if (auto channel = secure_channel.lock()) (*channel)->reset();
  stop_worker();
  reset_capture_settings();
  unattended_verified->store(true);
}

namespace {
// The slot's stand-in for a channel taken out for a set-up step: it has no key pair (every
// real channel is made with one).
bool is_stand_in(const SecureChannel& c) { return c.keys.public_hex.empty(); }
}  // namespace

std::optional<SecureChannel> SessionState::take_channel(std::string_view session_id) {
  auto slot = secure_channel.lock();
  if (!slot || !**slot || (**slot)->session_id != session_id || is_stand_in(***slot) ||
      (**slot)->peer_ready) {
    return std::nullopt;
  }
  SecureChannel taken = std::move(***slot);
  SecureChannel stand_in;
  stand_in.session_id = taken.session_id;
  stand_in.bridge = taken.bridge;
  stand_in.offer_posted = taken.offer_posted;
  **slot = std::move(stand_in);
  return taken;
}

bool SessionState::return_channel(SecureChannel channel) {
  auto slot = secure_channel.lock();
  if (slot && **slot && (**slot)->session_id == channel.session_id && is_stand_in(***slot)) {
    **slot = std::move(channel);
    return true;
  }
  // Ended while the step ran: the teardown found only the stand-in.
  if (slot && !**slot) relay_bridge->clear_relay_link();
  return false;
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
