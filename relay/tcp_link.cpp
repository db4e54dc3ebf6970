/*
 * Sets up TCP links between two peers, directly or through a relay, and runs them. The direct
 * attempt exchanges hellos and settles on one connection; the relay path sends a join and needs an
 * Ok ack. Both end in TcpLink::start, which splits the connection: sends write to the original
 * descriptor under the writer lock, while a reader thread decodes data frames from a duplicate and
 * pushes them into a shared inbox that recv_for pops. The hello or join exchange must be over
 * before start, since from then on the reader takes the incoming bytes.
 */
#include "relay/tcp_link.hpp"

#include <poll.h>

#include <algorithm>

#include "core/threads.hpp"

namespace hv::relay {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kHelloReadTimeout = 2s;
constexpr auto kWriteTimeout = 5s;
constexpr auto kCandidateConnectTimeout = 350ms;
constexpr auto kPassPause = 40ms;
// Counts records, not bytes; the queue also keeps at most this many spare buffers.
constexpr std::size_t kInboxCapacity = 64;

// Reads one frame; a data frame's payload is read into a buffer from the inbox.
std::expected<std::optional<Data>, StreamError> read_data_frame(BufferedReader& in,
                                                                DataQueue& inbox) {
  std::uint8_t prefix[4];
  if (auto r = in.read_exact(prefix); !r) return std::unexpected(r.error());
  auto len = decode_length_prefix(std::span<const std::uint8_t, 4>(prefix));
  if (!len) return std::unexpected(len.error());
  std::array<std::uint8_t, kDataHeader> head{};
  // A frame shorter than a data header is read only to its own end; asking for the full header
  // would eat into the next frame's prefix.
  const std::size_t head_size = std::min(*len, kDataHeader);
  if (auto r = in.read_exact(std::span(head.data(), head_size)); !r)
    return std::unexpected(r.error());
  auto header = decode_data_header(std::span<const std::uint8_t>(head.data(), head_size));
  std::size_t rest = *len - head_size;
  std::optional<Data> out;
  // With 120 bytes left, a header length of 100 reads 100 and leaves 20 to skip. A length of 200
  // does not fit, so no buffer is taken, all 120 bytes are skipped and the caller gets nullopt.
  // Either way the stream stands at the next prefix.
  if (header && header->length <= rest) {
    out = Data{header->from, header->seq, inbox.take_buffer_sized(header->length)};
    if (auto r = in.read_exact(out->payload); !r) return std::unexpected(r.error());
    rest -= header->length;
  }
  // Bytes after a payload, and whole frames of other kinds, are dropped.
  if (auto r = in.skip(rest); !r) return std::unexpected(r.error());
  return out;
}

void reader_loop(Socket s, std::shared_ptr<DataQueue> inbox) {
  // Lives as long as the loop, because it may already hold the start of the next frame; a new
  // reader per frame would lose those bytes.
  BufferedReader in(s);
  for (;;) {
    auto frame = read_data_frame(in, *inbox);
    if (!frame) break;
    // An empty optional means a dropped frame, and reading goes on. A failed push ends the loop
    // just as a read error does.
    if (*frame && !inbox->push_wait(std::move(**frame))) break;
  }
  // Records already queued can still be popped; after them a pop gives an error instead of waiting
  // for a reader that has ended.
  inbox->close_sender();
}

std::expected<void, IoError> prepare_handshake_socket(const Socket& s) {
  // The exchange uses blocking reads and writes bounded by the time-outs below, whichever mode the
  // socket came in.
  if (auto r = set_nonblocking(s, false); !r) return r;
  if (auto r = set_nodelay(s); !r) return r;
  if (auto r = set_read_timeout(s, kHelloReadTimeout); !r) return r;
  return set_write_timeout(s, kWriteTimeout);
}

// Writes the own hello; the socket must be prepared.
std::expected<void, LinkError> send_hello(const Socket& s, Role own_role,
                                          std::string_view session_id) {
  auto hello = encode_hello(own_role, session_id);
  if (!hello) return std::unexpected(LinkError::session_mismatch());
  if (auto r = write_length_prefixed(s, *hello); !r)
    return std::unexpected(LinkError::from(r.error()));
  return {};
}

// Reads and checks the peer's hello.
std::expected<void, LinkError> receive_hello(const Socket& s, Role own_role,
                                             std::string_view session_id) {
  // Read without a BufferedReader: it could read ahead into the peer's first data frames, and
  // those bytes would be gone before the link's reader starts.
  auto frame = read_length_prefixed(s);
  if (!frame) return std::unexpected(LinkError::from(frame.error()));
  auto hello = decode_hello(*frame);
  if (!hello) return std::unexpected(LinkError::frame(hello.error()));
  // A Client accepts only a Viewer and the other way round, so a peer with the same role is turned
  // away even if its session matches. The cast is there because the hello carries the role as a
  // plain byte.
  const auto expected_peer =
      static_cast<std::uint8_t>(own_role == Role::Client ? Role::Viewer : Role::Client);
  if (hello->session_id != session_id || hello->role != expected_peer)
    return std::unexpected(LinkError::session_mismatch());
  return {};
}

std::expected<std::unique_ptr<TcpLink>, LinkError> finish_direct(Socket s, Role own_role) {
  auto link = TcpLink::start(std::move(s), own_role, PeerLink::Kind::Direct);
  if (!link) return std::unexpected(LinkError::io(link.error()));
  return std::move(*link);
}

}  // namespace

TcpLink::TcpLink(Socket s, Role role, Kind kind)
    : writer_(Writer{std::move(s), {}}),
      inbox_(std::make_shared<DataQueue>(kInboxCapacity)),
      role_(role),
      kind_(kind) {}

TcpLink::~TcpLink() {
  // Must come before the join: the reader may be blocked in a read or a push, and shutting down
  // the socket and the inbox is what ends it.
  close();
  if (reader_.joinable()) reader_.join();
}

std::expected<std::unique_ptr<TcpLink>, IoError> TcpLink::start(Socket s, Role own_role,
                                                                Kind kind) {
  // The handshake leaves a 2 s read time-out on the socket. If it stayed, a link idle for that
  // long would give a read error and end the reader.
  if (auto r = set_read_timeout(s, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = set_write_timeout(s, kWriteTimeout); !r) return std::unexpected(r.error());
  // The reader gets its own descriptor for the same connection, so it can block in a read without
  // holding the writer lock. A shutdown through either descriptor acts on both.
  auto second = duplicate(s);
  if (!second) return std::unexpected(second.error());
  std::unique_ptr<TcpLink> link(new TcpLink(std::move(s), own_role, kind));
  // The thread captures the inbox by shared pointer and its own socket, never the link itself.
  link->reader_ = std::jthread([reader = std::move(*second), inbox = link->inbox_]() mutable {
    core::name_current_thread("hv-relay-reader");
    reader_loop(std::move(reader), std::move(inbox));
  });
  return link;
}

std::expected<void, LinkError> TcpLink::send(std::uint64_t seq,
                                             std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return std::unexpected(LinkError::frame(FrameError::TooBig));
  // Held until the whole frame is written, so frames of concurrent senders cannot mix; it also
  // guards the reused head buffer.
  auto lock = writer_.lock();
  if (!lock) return std::unexpected(LinkError::io(IoError::connection_aborted()));
  Writer& w = **lock;
  // The head buffer is moved into the encoder and back, so its memory serves the next frame. The
  // payload is passed to the write as a view, not copied.
  auto head = encode_prefixed_data_header(role_, seq, payload.size(), std::move(w.head));
  if (!head) return std::unexpected(LinkError::frame(head.error()));
  w.head = std::move(*head);
  const ByteView parts[] = {w.head, payload};
  if (auto r = write_gathered(w.socket, parts); !r)
    return std::unexpected(LinkError::io(r.error()));
  return {};
}

std::expected<std::optional<Data>, LinkError> TcpLink::try_recv() {
  return recv_for(std::chrono::microseconds(0));
}

std::expected<std::optional<Data>, LinkError> TcpLink::recv_for(std::chrono::microseconds wait) {
  // Three outcomes: a record, nullopt when the time ran out or an interrupt came, or an error once
  // the link has ended and no record is left.
  auto r = inbox_->pop_for(wait);
  if (!r) return std::unexpected(LinkError::io(r.error()));
  return std::move(*r);
}

// The buffer goes back to the inbox, where read_data_frame takes it for a later payload.
void TcpLink::recycle(Bytes payload) { inbox_->recycle(std::move(payload)); }

void TcpLink::interrupt() { inbox_->interrupt(); }

void TcpLink::close() {
  // Takes the writer lock, so a send in progress finishes or fails before the shutdown.
  if (auto lock = writer_.lock()) shutdown_both((**lock).socket);
  inbox_->close_receiver();
}

std::expected<std::unique_ptr<TcpLink>, LinkError> p2p_handshake(Socket s, Role own_role,
                                                                 std::string_view session_id) {
  if (auto r = prepare_handshake_socket(s); !r) return std::unexpected(LinkError::io(r.error()));
  // Both sides write before they read, so neither waits for a hello the other has yet to send.
  if (auto r = send_hello(s, own_role, session_id); !r) return std::unexpected(r.error());
  if (auto r = receive_hello(s, own_role, session_id); !r) return std::unexpected(r.error());
  return finish_direct(std::move(s), own_role);
}

// Both peers run the attempt at once, so each side may hold an accepted and a connected
// socket to the same peer. All hello exchanges run side by side (a blocking read on one
// socket would stall the exchange the peer is waiting for on the other), and both sides
// settle on the same connection: the one the host opened, unless it fails.
std::expected<std::unique_ptr<TcpLink>, LinkError> try_p2p(const Socket& listener,
                                                           const std::vector<PeerCandidate>& peer,
                                                           Role own_role,
                                                           std::string_view session_id,
                                                           std::chrono::milliseconds budget) {
  struct Pending {
    Socket socket;
    bool outgoing = false;
    std::size_t candidate = 0;
    steady::time_point deadline;
  };
  // The host keeps the connection it opened, the operator the one it accepted.
  const auto preferred = [own_role](const Pending& p) {
    // For the Client, outgoing == true is preferred; for the Viewer, outgoing == false. Both name
    // the same TCP connection, seen from its two ends.
    return p.outgoing == (own_role == Role::Client);
  };

  const auto start = steady::now();
  // Holds the latest failure, which is what the caller gets if nothing succeeds.
  LinkError last = LinkError::p2p_failed();
  std::vector<Pending> pending;
  std::optional<Socket> fallback;  // a finished exchange on the connection not preferred

  const auto open = [&](Socket s, bool outgoing, std::size_t candidate) {
    if (auto r = prepare_handshake_socket(s); !r) {
      last = LinkError::io(r.error());
      return;
    }
    if (auto r = send_hello(s, own_role, session_id); !r) {
      last = r.error();
      return;
    }
    // The deadline runs from the moment the own hello is out. For accepted sockets `candidate` has
    // no meaning, as it is compared only for outgoing ones.
    pending.push_back({std::move(s), outgoing, candidate, steady::now() + kHelloReadTimeout});
  };
  const auto any_preferred_pending = [&] {
    return std::any_of(pending.begin(), pending.end(), preferred);
  };

  const auto accept_waiting = [&] {
    for (;;) {
      auto accepted = try_accept(listener);
      if (!accepted) {
        last = LinkError::io(accepted.error());
        return;
      }
      if (!*accepted) return;
      open(std::move(**accepted), false, 0);
    }
  };

  for (;;) {
    const bool in_budget = steady::now() - start < budget;
    // A fallback is used only when no preferred connection is still pending. For the Viewer, one
    // may be waiting unaccepted in the listener, hence the check before and after accepting.
    if (fallback && !any_preferred_pending()) {
      // Connections that arrived meanwhile may hold the preferred one.
      if (in_budget) accept_waiting();
      if (!any_preferred_pending()) return finish_direct(std::move(*fallback), own_role);
    }
    // A spent budget stops new connections, but pending exchanges may still finish or reach their
    // deadlines, so the call can outlast the budget.
    if (!in_budget && pending.empty()) return std::unexpected(last);

    if (in_budget && !fallback) {
      // Connect before accepting: the host's own connection then always exists before
      // the operator can finish an exchange on the other one (see the preference above).
      for (std::size_t i = 0; i < peer.size(); ++i) {
        // Checked before each connect, since a single pass can be long: three silent candidates at
        // 350 ms take about 1050 ms.
        if (steady::now() - start >= budget) break;
        // Keeps one open attempt per candidate. Once it fails and leaves `pending`, the next pass
        // connects again.
        const bool busy = std::any_of(pending.begin(), pending.end(), [i](const Pending& p) {
          return p.outgoing && p.candidate == i;
        });
        if (busy) continue;
        auto addr = parse_socket_address(peer[i].host + ":" + std::to_string(peer[i].port));
        if (!addr) return std::unexpected(LinkError::p2p_failed());
        auto s = connect_timeout(*addr, kCandidateConnectTimeout);
        if (!s) {
          last = LinkError::io(s.error());
          continue;
        }
        open(std::move(*s), true, i);
      }
      accept_waiting();
    }

    // Wait for hellos (and new connections) for one pause.
    std::vector<pollfd> fds;
    // Pending sockets come first, so fds[i] belongs to pending[i]. The listener goes last and only
    // cuts the pause short; its result is not read.
    for (const auto& p : pending) fds.push_back({p.socket.fd(), POLLIN, 0});
    if (steady::now() - start < budget) fds.push_back({listener.fd(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), static_cast<int>(kPassPause.count()));

    const auto now = steady::now();
    std::vector<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      // Errors and hang-ups also set revents, so a dead socket goes on to receive_hello, fails
      // there and is dropped.
      if (fds[i].revents == 0) {
        if (now >= p.deadline)
          last = LinkError::io(IoError::timed_out());
        else
          still.push_back(std::move(p));
        continue;
      }
      if (auto r = receive_hello(p.socket, own_role, session_id); !r) {
        last = r.error();
        continue;
      }
      if (preferred(p)) return finish_direct(std::move(p.socket), own_role);
      // A further finished exchange that is not preferred is not kept: it is missing from `still`,
      // so replacing `pending` closes it.
      if (!fallback) fallback = std::move(p.socket);
    }
    pending = std::move(still);
  }
}

std::expected<std::unique_ptr<TcpLink>, LinkError> connect_tcp_relay(std::string_view host_port,
                                                                     std::string_view session_id,
                                                                     Role own_role,
                                                                     std::string_view ticket,
                                                                     TcpRelayTimeouts timeouts) {
  auto s = connect_resolved(host_port, timeouts.connect);
  if (!s) return std::unexpected(LinkError::io(s.error()));
  if (auto r = set_nodelay(*s); !r) return std::unexpected(LinkError::io(r.error()));
  // Bounds the wait for the relay's answer; TcpLink::start clears it again.
  if (auto r = set_read_timeout(*s, timeouts.ack); !r)
    return std::unexpected(LinkError::io(r.error()));
  if (auto r = set_write_timeout(*s, kWriteTimeout); !r)
    return std::unexpected(LinkError::io(r.error()));
  auto join = encode_join_frame(own_role, session_id, ticket);
  if (!join) return std::unexpected(LinkError::frame(join.error()));
  if (auto r = write_length_prefixed(*s, *join); !r)
    return std::unexpected(LinkError::from(r.error()));
  auto answer = read_length_prefixed(*s);
  if (!answer) return std::unexpected(LinkError::from(answer.error()));
  auto frame = decode_relay_frame(*answer);
  if (!frame) return std::unexpected(LinkError::frame(frame.error()));
  const auto* ack = std::get_if<Ack>(&*frame);
  // An answer of another frame kind counts as a rejection, like an ack with a status other than
  // Ok.
  if (!ack || ack->status != AckStatus::Ok) return std::unexpected(LinkError::join_rejected());
  auto link = TcpLink::start(std::move(*s), own_role, PeerLink::Kind::RelayTcp);
  if (!link) return std::unexpected(LinkError::io(link.error()));
  return std::move(*link);
}

}  // namespace hv::relay
