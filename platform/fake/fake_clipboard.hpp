#pragma once
// A clipboard for tests: keeps the text, and fails every call when told to.
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace hv::platform {

class FakeClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override {
    std::lock_guard g(mutex_);
    if (failure_) return std::unexpected(*failure_);
    text_ = text;
    return {};
  }
  std::expected<std::string, std::string> text() override {
    std::lock_guard g(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return text_;
  }
  // Every later call fails with `reason`.
  void fail_with(std::string reason) {
    std::lock_guard g(mutex_);
    failure_ = std::move(reason);
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::optional<std::string> failure_;
};

}  // namespace hv::platform
