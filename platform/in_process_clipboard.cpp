#include <mutex>

#include "platform/clipboard.hpp"

namespace hv::platform {
namespace {

class InProcessClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override {
    std::lock_guard g(mutex_);
    text_ = text;
    return {};
  }
  std::expected<std::string, std::string> text() override {
    std::lock_guard g(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace

std::unique_ptr<Clipboard> make_in_process_clipboard() {
  return std::make_unique<InProcessClipboard>();
}

}  // namespace hv::platform
