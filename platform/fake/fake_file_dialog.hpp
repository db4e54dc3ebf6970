#pragma once
// File dialogs for tests: answer what the test set, and count how often they were shown.
#include <mutex>

#include "platform/file_dialog.hpp"

namespace hv::platform {

class FakeFileDialog final : public FileDialog {
 public:
  std::optional<std::filesystem::path> pick_file() override {
    std::lock_guard g(mutex_);
    ++shown_;
    return file_;
  }
  std::optional<std::filesystem::path> pick_folder() override {
    std::lock_guard g(mutex_);
    ++shown_;
    return folder_;
  }
  // What the next dialogs answer; none stands for a cancelled dialog.
  void answer_file(std::optional<std::filesystem::path> file) {
    std::lock_guard g(mutex_);
    file_ = std::move(file);
  }
  void answer_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard g(mutex_);
    folder_ = std::move(folder);
  }
  int shown() const {
    std::lock_guard g(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  std::optional<std::filesystem::path> folder_;
  int shown_ = 0;
};

}  // namespace hv::platform
