#pragma once
// What the update check and the installer start answer (their JSON forms are the front
// end's payloads).
#include <optional>
#include <string>
#include <vector>

namespace hv::update {

struct UpdateStatus {
  bool update_available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::string channel;
  std::optional<std::string> package_kind;
  bool verified = false;
  // "{installed} → {package}" when newer, else "güncel".
  std::string detail;
};

struct InstallCommand {
  std::string kind;  // "linux-nsis", "linux-exe" or "unsupported"
  std::string command;
  std::vector<std::string> args;
  std::string package_path;
  std::string note;
};

}  // namespace hv::update
