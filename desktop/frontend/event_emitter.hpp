#pragma once
// Events to the front end's windows. The window shell's bridge implements the
// emitter; tests use the recording one.
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace hv::desktop {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends `event` with `payload` to all windows; the shell's error text on refusal.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                const core::JsonValue& payload) = 0;
};

class RecordingEventEmitter final : public EventEmitter {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON
  };

  std::expected<void, std::string> emit(std::string_view event,
                                        const core::JsonValue& payload) override;
  // Makes every later emit fail with `text` (after recording it).
  void refuse_with(std::string text);
  std::vector<Event> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::string refusal_;
};

}  // namespace hv::desktop
