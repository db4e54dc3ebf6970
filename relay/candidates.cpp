/*
 * Prepares the direct connection attempt: opens a listener, works out an address the peer may
 * reach it at, and converts the resulting bundle to and from its tagged JSON message.
 * build_candidate_bundle gathers the candidates and adds session and role; its caller then owns
 * the listening socket, which must stay open for the advertised port to keep answering. Decoding
 * goes through the read_json overloads, whose field names and kind spellings have to match those
 * the encoder writes. Failures come back as error text.
 */
#include "relay/candidates.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/json.hpp"
#include "core/message_tags.hpp"
#include "core/text_frame.hpp"

namespace hv::relay {
using core::JsonResult;
using core::JsonValue;

// Readers found by argument-dependent lookup from the JSON record reader.

JsonResult<void> read_json(const JsonValue& v, CandidateKind& out) {
  auto s = core::json_string(v);
  if (!s) return std::unexpected(s.error());
  if (*s == "host")
    out = CandidateKind::Host;
  else if (*s == "serverReflexive")
    out = CandidateKind::ServerReflexive;
  else
    return std::unexpected(
        core::JsonError{"unknown variant `" + *s + "`, expected `host` or `serverReflexive`"});
  return {};
}

JsonResult<void> read_json(const JsonValue& v, PeerCandidate& out) {
  return core::ObjectReader(v, "struct PeerCandidate")
      .required("host", out.host)
      .required("port", out.port)
      .required("kind", out.kind)
      .finish();
}

JsonResult<void> read_json(const JsonValue& v, CandidateBundle& out) {
  return core::ObjectReader(v, "struct CandidateBundle")
      .required("sessionId", out.session_id)
      .required("role", out.role)
      .required("candidates", out.candidates)
      .finish();
}

std::string_view role_text(Role r) { return r == Role::Client ? "client" : "viewer"; }

std::optional<SocketAddress> system_route_probe() {
  Socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp.valid()) return std::nullopt;
  auto target = parse_socket_address("8.8.8.8:80");
  if (!target) return std::nullopt;
  if (::connect(udp.fd(), reinterpret_cast<const sockaddr*>(target->storage), target->length) != 0)
    return std::nullopt;
  // Connecting made the kernel pick a route and bind a source address; that address is what is
  // read back here.
  auto local = local_address(udp);
  if (!local) return std::nullopt;
  return *local;
}

std::expected<LocalCandidates, std::string> gather_local_candidates(const AddressProbe& probe) {
  // Port 0 lets the system choose a free port, so the real one is read back below before any
  // candidate is built.
  auto listener = listen_tcp("0.0.0.0:0");
  if (!listener) return std::unexpected(listener.error().text);
  if (auto r = set_nonblocking(*listener, true); !r) return std::unexpected(r.error().text);
  auto port = local_port(*listener);
  if (!port) return std::unexpected(port.error().text);

  std::vector<std::string> hosts;
  // An empty probe is allowed and counts as no address, since calling it would throw. Results
  // other than IPv4 are skipped because the listener is IPv4 only.
  if (auto addr = probe ? probe() : std::nullopt; addr && addr->family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(addr->storage);
    // sin_addr is in network byte order, so the first byte in memory is the first number of the
    // dotted text: 127 for 127.0.0.1.
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
    if (octets[0] != 127) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
      hosts.emplace_back(text);
    }
  }
  std::sort(hosts.begin(), hosts.end());
  // std::unique removes only equal neighbours, hence the sort first.
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());

  LocalCandidates out{std::move(*listener), {}};
  for (auto& h : hosts) out.candidates.push_back({std::move(h), *port, CandidateKind::Host});
  // Without a usable address the list falls back to loopback, which only a peer on this same
  // machine can reach, so it is never empty.
  if (out.candidates.empty()) out.candidates.push_back({"127.0.0.1", *port, CandidateKind::Host});
  return out;
}

std::expected<LocalBundle, std::string> build_candidate_bundle(std::string_view session_id,
                                                               Role own_role,
                                                               const AddressProbe& probe) {
  auto gathered = gather_local_candidates(probe);
  if (!gathered) return std::unexpected(gathered.error());
  return LocalBundle{std::move(gathered->listener),
                     CandidateBundle{std::string(session_id), std::string(role_text(own_role)),
                                     std::move(gathered->candidates)}};
}

Bytes encode_candidate_bundle(const CandidateBundle& bundle) {
  auto list = JsonValue::array();
  for (const auto& c : bundle.candidates) {
    list.push(JsonValue::object()
                  .set("host", JsonValue::string(c.host))
                  .set("port", JsonValue::number(c.port))
                  .set("kind", JsonValue::string(
                                   c.kind == CandidateKind::Host ? "host" : "serverReflexive")));
  }
  const std::string json =
      core::write_json(JsonValue::object()
                           .set("sessionId", JsonValue::string(bundle.session_id))
                           .set("role", JsonValue::string(bundle.role))
                           .set("candidates", std::move(list)));
  return core::encode_text_frame(core::tags::kCandidates, json);
}

std::expected<CandidateBundle, std::string> decode_candidate_bundle(
    std::span<const std::uint8_t> message) {
  const auto json = core::text_frame_body(message, core::tags::kCandidates);
  // A message that yields no body for this tag and one whose body is empty give the same error; a
  // body that does not parse returns the parser's own text below.
  if (!json || json->empty()) return std::unexpected(std::string(kNotABundle));
  auto r = core::parse_record<CandidateBundle>(*json);
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}

}  // namespace hv::relay
