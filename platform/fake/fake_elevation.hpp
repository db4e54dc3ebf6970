#pragma once
// Elevation for tests: a fixed answer and a record of the starts asked for.
#include <optional>
#include <vector>

#include "platform/elevation.hpp"

namespace hv::platform {

class FakeElevation final : public Elevation {
 public:
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  bool elevated = false;
  std::optional<ElevationError> start_error;
  std::vector<Start> starts;

  bool is_elevated() override { return elevated; }
  std::expected<void, ElevationError> start_elevated(
      const std::filesystem::path& program, const std::vector<std::string>& args) override {
    starts.push_back({program, args});
    if (start_error) return std::unexpected(*start_error);
    return {};
  }
};

}  // namespace hv::platform
