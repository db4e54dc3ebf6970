#include "relay/link.hpp"

namespace hv::relay {

std::string_view link_kind_name(RelayLink::Kind k) {
  switch (k) {
    case RelayLink::Kind::Direct:
      return "Direct";
    case RelayLink::Kind::RelayTcp:
      return "RelayTcp";
    case RelayLink::Kind::RelayWs:
      return "RelayWs";
  }
  return "?";
}

std::expected<void, LinkError> link_send(RelayLink& link, std::uint64_t seq,
                                         std::span<const std::uint8_t> payload) {
  switch (link.kind()) {
    case RelayLink::Kind::Direct:
      if (auto r = tcp_send(*link.tcp(), seq, payload); !r)
        return std::unexpected(PathError::from(r.error()));
      return {};
    case RelayLink::Kind::RelayTcp:
      if (auto r = tcp_send(*link.tcp(), seq, payload); !r)
        return std::unexpected(RelayError::from(r.error()));
      return {};
    case RelayLink::Kind::RelayWs:
      if (auto r = ws_relay_send(*link.ws(), seq, payload); !r) return std::unexpected(r.error());
      return {};
  }
  return {};
}

std::expected<std::optional<Data>, LinkError> link_recv(RelayLink& link) {
  switch (link.kind()) {
    case RelayLink::Kind::Direct: {
      auto r = tcp_try_recv(*link.tcp());
      if (!r) return std::unexpected(PathError::io(r.error()));
      return std::move(*r);
    }
    case RelayLink::Kind::RelayTcp: {
      auto r = tcp_try_recv(*link.tcp());
      if (!r) return std::unexpected(RelayError::io(r.error()));
      return std::move(*r);
    }
    case RelayLink::Kind::RelayWs: {
      auto r = ws_relay_recv(*link.ws());
      if (!r) return std::unexpected(r.error());
      return std::move(*r);
    }
  }
  return std::optional<Data>();
}

}  // namespace hv::relay
