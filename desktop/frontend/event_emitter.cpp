/*
 * Records emitted events under a mutex, with their payloads as JSON text, and can refuse later
 * ones.
 */
#include "desktop/frontend/event_emitter.hpp"

namespace hv::desktop {

std::expected<void, std::string> RecordingEventEmitter::emit(std::string_view event,
                                                             const core::JsonValue& payload) {
  std::lock_guard g(mutex_);
  events_.push_back({std::string(event), core::write_json(payload)});
  if (!refusal_.empty()) return std::unexpected(refusal_);
  return {};
}

void RecordingEventEmitter::refuse_with(std::string text) {
  std::lock_guard g(mutex_);
  refusal_ = std::move(text);
}

std::vector<RecordingEventEmitter::Event> RecordingEventEmitter::events() const {
  std::lock_guard g(mutex_);
  // Copied while the lock is held, so later emits do not change the caller's list.
  return events_;
}

}  // namespace hv::desktop
