#include "shell/app_config.hpp"

#include <algorithm>

namespace hv::shell {

bool window_has_capability(std::string_view label) {
  return std::ranges::find(kCapabilityWindows, label) != kCapabilityWindows.end();
}

std::string loopback_origin(unsigned short port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string content_security_policy(std::string_view ipc_origin) {
  std::string policy = "default-src 'self'; connect-src ipc: ";
  policy += ipc_origin;
  // Commands, events and channels travel over WebSockets to the same origin; an http
  // source does not admit ws addresses, so the ws form is named too.
  if (ipc_origin.starts_with("http://")) {
    policy += " ws://";
    policy += ipc_origin.substr(7);
  }
  policy += "; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  return policy;
}

}  // namespace hv::shell
