#pragma once
// Connection candidates: the listening socket of the direct attempt, the own addresses
// the peer may connect to, and the "HVC1" bundle message that carries them.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/frames.hpp"
#include "relay/socket.hpp"

namespace hv::relay {

enum class CandidateKind : std::uint8_t { Host, ServerReflexive };

struct PeerCandidate {
  std::string host;
  std::uint16_t port = 0;
  CandidateKind kind = CandidateKind::Host;
  bool operator==(const PeerCandidate&) const = default;
};

struct CandidateBundle {
  std::string session_id;
  std::string role;  // "client" or "viewer" as sent; checked by the caller
  std::vector<PeerCandidate> candidates;
  bool operator==(const CandidateBundle&) const = default;
};

// Finds the machine's primary local address. The system probe connects a UDP socket
// towards a public address, which only selects a route and sends nothing; tests pass
// their own probe.
using AddressProbe = std::function<std::optional<SocketAddress>()>;
std::optional<SocketAddress> system_route_probe();

struct LocalCandidates {
  Socket listener;  // non-blocking, all IPv4 interfaces, system-chosen port
  std::vector<PeerCandidate> candidates;
};

// The listener and a non-empty candidate list, or the failing system error's text.
std::expected<LocalCandidates, std::string> gather_local_candidates(const AddressProbe& probe);

struct LocalBundle {
  Socket listener;
  CandidateBundle bundle;
};
std::expected<LocalBundle, std::string> build_candidate_bundle(std::string_view session_id,
                                                               Role own_role,
                                                               const AddressProbe& probe);

inline constexpr std::string_view kNotABundle = "aday listesi değil";
// "HVC1" followed by the compact JSON bundle.
Bytes encode_candidate_bundle(const CandidateBundle& bundle);
std::expected<CandidateBundle, std::string> decode_candidate_bundle(
    std::span<const std::uint8_t> message);

std::string_view role_text(Role r);  // "client" / "viewer"

}  // namespace hv::relay
