#pragma once
// HTTP agents for tests against a server of their own on loopback. Connecting (the TLS
// handshake included) and waiting for the reply may take as long as a busy machine needs:
// in the sanitizer build at a load of 20 a loopback handshake took longer than the
// program's 5 s. Only a fault takes a minute. Tests of a time-out set their own, against
// a server that stalls on purpose.
#include <chrono>

#include "networking/http.hpp"

namespace hv::networking::test_support {

inline constexpr std::chrono::milliseconds kLoopbackWait = std::chrono::seconds(60);

inline HttpAgentSettings loopback_agent_settings() {
  HttpAgentSettings settings;
  settings.connect_timeout = kLoopbackWait;
  settings.read_timeout = kLoopbackWait;
  return settings;
}

inline HttpAgent loopback_agent() { return HttpAgent(loopback_agent_settings()); }

}  // namespace hv::networking::test_support
