#pragma once
// TCP links between the peers: the direct link (attempt over the peer's candidates with
// the hello exchange) and the TCP relay link (join and ack). Each link has a reader
// thread `hv-relay-reader` that queues received data frames.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/guarded.hpp"
#include "relay/candidates.hpp"
#include "relay/data_queue.hpp"
#include "relay/errors.hpp"
#include "relay/frames.hpp"
#include "relay/socket.hpp"

namespace hv::relay {

class TcpLink {
 public:
  // Dropping the link shuts the socket down, releases the reader and joins it.
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  Role role() const { return role_; }

  // For tests of the failure paths: marks the socket lock poisoned.
  void poison_socket_lock_for_tests() { socket_.poison(); }

 private:
  friend std::expected<std::unique_ptr<TcpLink>, IoError> start_tcp_reader(Socket, Role);
  friend std::expected<void, StreamError> tcp_send(TcpLink&, std::uint64_t,
                                                   std::span<const std::uint8_t>);
  friend std::expected<std::optional<Data>, IoError> tcp_try_recv(TcpLink&);
  TcpLink(Socket s, Role role);

  core::Guarded<Socket> socket_;
  std::shared_ptr<DataQueue> inbox_;
  Role role_;
  std::jthread reader_;
};

// Starts the reader thread on a connected socket (the read time-out is cleared, the
// write time-out set to 5 s).
std::expected<std::unique_ptr<TcpLink>, IoError> start_tcp_reader(Socket s, Role own_role);
// Writes one data frame from the own role under the socket lock.
std::expected<void, StreamError> tcp_send(TcpLink& link, std::uint64_t seq,
                                          std::span<const std::uint8_t> payload);
std::expected<std::optional<Data>, IoError> tcp_try_recv(TcpLink& link);

// The hello exchange on a connected socket: write own hello, read the peer's (2 s), then
// start the reader. The peer must name the same session and the other role.
std::expected<std::unique_ptr<TcpLink>, PathError> p2p_handshake(Socket s, Role own_role,
                                                                 std::string_view session_id);

// The direct attempt: accepts on the non-blocking listener and connects to the peer's
// candidates until one hello exchange succeeds or the budget is spent.
std::expected<std::unique_ptr<TcpLink>, PathError> try_p2p(const Socket& listener,
                                                           const std::vector<PeerCandidate>& peer,
                                                           Role own_role,
                                                           std::string_view session_id,
                                                           std::chrono::milliseconds budget);

struct TcpRelayTimeouts {
  std::chrono::milliseconds connect{10'000};  // per resolved address
  std::chrono::milliseconds ack{5'000};
};
// Connects to a TCP relay, joins with role, session and ticket, and waits for its ack.
std::expected<std::unique_ptr<TcpLink>, RelayError> connect_tcp_relay(
    std::string_view host_port, std::string_view session_id, Role own_role, std::string_view ticket,
    TcpRelayTimeouts timeouts = {});

}  // namespace hv::relay
