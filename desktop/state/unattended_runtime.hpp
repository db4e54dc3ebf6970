#pragma once
// The unattended-access part of the application state, behind its own lock.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "authentication/records.hpp"
#include "authentication/unattended.hpp"
#include "desktop/frontend/ui_payloads.hpp"

namespace hv::desktop {

// An at-once accepted unattended session that waits for the operator's credentials.
struct PendingUnattended {
  std::string session_id;
  std::string label;  // without the unattended prefix
  std::chrono::steady_clock::time_point started;
  authentication::Permissions permissions;
};

// The operator's unattended credentials for the host it connects to.
struct UnattendedLogin {
  std::string username;
  std::string password;  // never logged
};

struct UnattendedRuntime {
  authentication::UnattendedStore store;
  std::optional<PendingUnattended> pending;
  std::optional<UnattendedNotice> notice;
  // Times of failed verifications, for the limit on attempts.
  std::vector<std::chrono::steady_clock::time_point> failed_attempts;
};

}  // namespace hv::desktop
