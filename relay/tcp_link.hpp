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
#include "relay/link.hpp"
#include "relay/socket.hpp"

namespace hv::relay {

class TcpLink final : public PeerLink {
 public:
  // Starts the reader thread on a connected socket (the read time-out is cleared, the
  // write time-out set to 5 s). `kind` is Direct or RelayTcp.
  static std::expected<std::unique_ptr<TcpLink>, IoError> start(Socket s, Role own_role, Kind kind);
  // Closes the link and joins the reader.
  ~TcpLink() override;

  Kind kind() const override { return kind_; }
  // Writes one data frame from the own role under the socket lock.
  std::expected<void, LinkError> send(std::uint64_t seq,
                                      std::span<const std::uint8_t> payload) override;
  // A send returns once its frame is written: nothing waits.
  bool flush(std::chrono::milliseconds) override { return true; }
  std::expected<std::optional<Data>, LinkError> try_recv() override;
  std::expected<std::optional<Data>, LinkError> recv_for(std::chrono::microseconds wait) override;
  void recycle(Bytes payload) override;
  void interrupt() override;
  // Shuts the socket down in both directions (the reader then ends) and drops the
  // queued frames.
  void close() override;

  // For tests of the failure paths: marks the socket lock poisoned.
  void poison_socket_lock_for_tests() { writer_.poison(); }

 private:
  TcpLink(Socket s, Role role, Kind kind);

  // The sending side: the socket and the buffer each frame's prefix and header are
  // written into, reused from frame to frame.
  struct Writer {
    Socket socket;
    Bytes head;
  };

  core::Guarded<Writer> writer_;
  std::shared_ptr<DataQueue> inbox_;
  Role role_;
  Kind kind_;
  std::jthread reader_;
};

// The hello exchange on a connected socket: write own hello, read the peer's (2 s), then
// start the reader. The peer must name the same session and the other role.
std::expected<std::unique_ptr<TcpLink>, LinkError> p2p_handshake(Socket s, Role own_role,
                                                                 std::string_view session_id);

// The direct attempt: accepts on the non-blocking listener and connects to the peer's
// candidates until one hello exchange succeeds or the budget is spent.
std::expected<std::unique_ptr<TcpLink>, LinkError> try_p2p(const Socket& listener,
                                                           const std::vector<PeerCandidate>& peer,
                                                           Role own_role,
                                                           std::string_view session_id,
                                                           std::chrono::milliseconds budget);

struct TcpRelayTimeouts {
  std::chrono::milliseconds connect{10'000};  // per resolved address
  std::chrono::milliseconds ack{5'000};
};
// Connects to a TCP relay, joins with role, session and ticket, and waits for its ack.
std::expected<std::unique_ptr<TcpLink>, LinkError> connect_tcp_relay(
    std::string_view host_port, std::string_view session_id, Role own_role, std::string_view ticket,
    TcpRelayTimeouts timeouts = {});

}  // namespace hv::relay
