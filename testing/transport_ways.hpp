#pragma once
// The four ways a session's messages can travel, for tests run once over each.
#include <array>
#include <string>

namespace hv::desktop::testing {

enum class Way { Direct, WsRelay, TcpRelay, Envelopes };

inline constexpr std::array kAllWays{Way::Direct, Way::WsRelay, Way::TcpRelay, Way::Envelopes};

// The name a parameterised test shows for the way.
inline std::string way_name(Way way) {
  switch (way) {
    case Way::Direct:
      return "Direct";
    case Way::WsRelay:
      return "WsRelay";
    case Way::TcpRelay:
      return "TcpRelay";
    case Way::Envelopes:
      return "Envelopes";
  }
  return "Unknown";
}

}  // namespace hv::desktop::testing
