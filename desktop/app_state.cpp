/*
 * Builds the application state from its init record and hands out handles to it: a strong handle
 * shares ownership of the state, and a weak one yields a strong one only while the state still
 * lives.
 */
#include "desktop/app_state.hpp"

namespace hv::desktop {

SharedFlag make_shared_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

AppHandle::AppHandle(std::shared_ptr<AppState> state,
                     std::shared_ptr<const ShellServices> services)
    : state_(std::move(state)), services_(std::move(services)) {}

std::optional<AppHandle> WeakAppHandle::lock() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  return AppHandle(std::move(state), services_);
}

namespace {
std::unique_ptr<ClientPart> make_client_part(std::optional<authentication::ConnectionState>& c) {
  // Without a connection state the client part is null.
  if (!c) return nullptr;
  return std::make_unique<ClientPart>(std::move(*c));
}
}  // namespace

// `init.clock` is dereferenced here, so it must not be null; an unset `process_usage` falls back
// to the Linux reader.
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
      client_part(make_client_part(init.client_part)),
      startup_clock(init.startup_clock) {}

}  // namespace hv::desktop
