/*
 * Returns the data and configuration folders given at construction, unchanged and without
 * consulting the environment or the disk.
 */
#pragma once
// Known folders set by a test; either may be left unknown.
#include "platform/known_folders.hpp"

namespace hv::platform {

class FakeKnownFolders final : public KnownFolders {
 public:
  // Leaves both folders unknown.
  FakeKnownFolders() = default;
  FakeKnownFolders(std::optional<std::filesystem::path> data,
                   std::optional<std::filesystem::path> config)
      : data_(std::move(data)), config_(std::move(config)) {}

  std::optional<std::filesystem::path> user_data_home() const override { return data_; }
  std::optional<std::filesystem::path> user_config_home() const override { return config_; }

 private:
  // None is handed to the caller as it is, to exercise the unknown-folder path.
  std::optional<std::filesystem::path> data_;
  std::optional<std::filesystem::path> config_;
};

}  // namespace hv::platform
