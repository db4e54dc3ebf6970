#pragma once
// A clipboard for tests: keeps the text and the file list, counts changes and reads, and
// fails every call when told to.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"

namespace hv::platform {

class FakeClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override {
    std::lock_guard g(mutex_);
    if (failure_) return std::unexpected(*failure_);
    text_ = text;
    files_.clear();
    ++change_;
    return {};
  }
  std::expected<std::string, std::string> text() override {
    std::lock_guard g(mutex_);
    ++reads_.text;
    if (failure_) return std::unexpected(*failure_);
    if (!text_) return std::unexpected(std::string(kNoClipboardText));
    return *text_;
  }
  std::vector<std::filesystem::path> files() override {
    std::lock_guard g(mutex_);
    ++reads_.files;
    if (failure_) return {};
    return files_;
  }
  std::expected<void, std::string> set_files(
      std::span<const std::filesystem::path> paths) override {
    std::lock_guard g(mutex_);
    if (failure_) return std::unexpected(*failure_);
    if (paths.empty()) return std::unexpected(std::string("no file to copy"));
    files_.assign(paths.begin(), paths.end());
    text_.reset();
    ++change_;
    return {};
  }
  std::optional<std::uint32_t> change_number() override {
    std::lock_guard g(mutex_);
    ++reads_.change_number;
    if (failure_) return std::nullopt;
    return change_;
  }
  // Content that is neither text nor files (a picture), as another program copies it.
  void set_other_content() {
    std::lock_guard g(mutex_);
    text_.reset();
    files_.clear();
    ++change_;
  }
  struct Reads {
    int text = 0;
    int files = 0;
    int change_number = 0;
  };
  Reads reads() {
    std::lock_guard g(mutex_);
    return reads_;
  }
  // Every later call fails with `reason`, until `recover`.
  void fail_with(std::string reason) {
    std::lock_guard g(mutex_);
    failure_ = std::move(reason);
  }
  void recover() {
    std::lock_guard g(mutex_);
    failure_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;  // none: the clipboard holds no text
  std::vector<std::filesystem::path> files_;
  std::uint32_t change_ = 1;
  std::optional<std::string> failure_;
  Reads reads_;
};

}  // namespace hv::platform
