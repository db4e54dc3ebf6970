#include <mutex>
#include <system_error>

#include "platform/clipboard.hpp"

namespace hv::platform {

std::vector<std::filesystem::path> existing_paths(std::span<const std::filesystem::path> paths) {
  std::vector<std::filesystem::path> kept;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!path.empty() && std::filesystem::exists(path, ec)) kept.push_back(path);
  }
  return kept;
}

namespace {

class InProcessClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override {
    std::lock_guard g(mutex_);
    text_ = text;
    if (++change_ == 0) change_ = 1;
    return {};
  }
  std::expected<std::string, std::string> text() override {
    std::lock_guard g(mutex_);
    if (!text_) return std::unexpected(std::string(kNoClipboardText));
    return *text_;
  }
  std::vector<std::filesystem::path> files() override { return {}; }
  // Copied files are there for other programs to paste, and none reaches this clipboard:
  // a file list is refused, so that the caller does not say the files are on a clipboard.
  std::expected<void, std::string> set_files(std::span<const std::filesystem::path>) override {
    return std::unexpected(std::string("no desktop clipboard to hold copied files"));
  }
  std::optional<std::uint32_t> change_number() override {
    std::lock_guard g(mutex_);
    return change_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;  // none: the clipboard holds no text
  std::uint32_t change_ = 1;
};

}  // namespace

std::unique_ptr<Clipboard> make_in_process_clipboard() {
  return std::make_unique<InProcessClipboard>();
}

}  // namespace hv::platform
