/*
 * Builds owning handles and recovers one from a weak handle; locking once and testing the result
 * keeps the state alive for the caller.
 */
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

AppHandle::AppHandle(std::shared_ptr<AppState> state, std::shared_ptr<const ShellServices> services)
    : state_(std::move(state)), services_(std::move(services)) {}

std::optional<AppHandle> WeakAppHandle::lock() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  return AppHandle(std::move(state), services_);
}

}  // namespace hv::desktop
