/*
 * Builds the application state from its init record and gives senders access to the current
 * encrypted channel. Both channel functions go through handle_of_slot, which looks at the channel
 * under its lock and returns a handle that is used after the lock is released.
 */
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

namespace {
// The guarded part when the kind has one.
template <class T>
std::unique_ptr<core::Guarded<T>> make_part(std::optional<T>& value) {
  if (!value) return nullptr;
  return std::make_unique<core::Guarded<T>>(std::move(*value));
}
std::string signaling_base(const core::NetworkSection& network) {
  return network.signaling_url.empty() ? network.api_url : network.signaling_url;
}
}  // namespace

AppState::AppState(AppStateInit init)
    : kind(init.kind),
      paths(std::move(init.paths)),
      config(std::move(init.config)),
      config_source(std::move(init.config_source)),
      branding(std::move(init.branding)),
      branding_source(std::move(init.branding_source)),
      process_usage(init.process_usage ? std::move(init.process_usage)
                                       : platform::make_linux_process_usage()),
      clock(*init.clock),
      client_part(make_part(init.client_part)),
      viewer_part(make_part(init.viewer_part)),
      signaling(std::make_shared<const SignalingClient>(signaling_base(config.network))),
      unattended(UnattendedRuntime{std::move(init.unattended_store), {}, {}, {}}),
      startup_clock(init.startup_clock),
      transfers(std::move(init.transfers)) {}

namespace {
// The readiness test and the taking of the handle happen under one lock, which ends when this
// function returns.
std::shared_ptr<ChannelHandle> handle_of_slot(AppState& state, bool only_when_peer_ready) {
  auto channel = state.session.secure_channel.lock();
  if (!channel || !**channel) return nullptr;
  if (only_when_peer_ready && !(**channel)->peer_ready) return nullptr;
  return channel_handle(***channel);
}
}  // namespace

std::shared_ptr<ChannelHandle> current_channel_handle(AppState& state) {
  return handle_of_slot(state, false);
}

bool send_on_current_channel(AppState& state, Role own_role, std::span<const std::uint8_t> message,
                             bool only_when_peer_ready) {
  const auto handle = handle_of_slot(state, only_when_peer_ready);
  return handle && channel_handle_send(*handle, *state.signaling, own_role, message);
}

}  // namespace hv::desktop
