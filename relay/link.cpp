/*
 * Gives each kind of peer link its fixed name, and "?" for any other value.
 */
#include "relay/link.hpp"

namespace hv::relay {

std::string_view link_kind_name(PeerLink::Kind k) {
  switch (k) {
    case PeerLink::Kind::Direct:
      return "Direct";
    case PeerLink::Kind::RelayTcp:
      return "RelayTcp";
    case PeerLink::Kind::RelayWs:
      return "RelayWs";
  }
  return "?";
}

}  // namespace hv::relay
