#pragma once
// Running with administrator rights, and restarting with them.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hv::platform {

struct ElevationError {
  enum class Kind { Denied, Failed };
  Kind kind;
  std::string detail;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool is_elevated() = 0;
  // Starts `program` with `args` with administrator rights after the user's consent
  // and returns once it runs. Denied when the user refused or was not authorised.
  virtual std::expected<void, ElevationError> start_elevated(
      const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

// Elevated means an effective user ID of 0. Starting goes through `launcher`
// (normally "pkexec", looked up on PATH): the launcher's exit code 126 or 127 means
// the user refused or could not authenticate; the program runs once the launcher
// process has turned into it.
std::unique_ptr<Elevation> make_linux_elevation(std::string launcher = "pkexec");

}  // namespace hv::platform
