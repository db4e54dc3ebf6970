// Resource bounds of the relays and the HTTP server: finished connections let go, idle
// ones timed out, a peer that stops reading held to a bounded queue and let go soon after
// its session's end, and a failing accept that backs off instead of spinning.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// clang-format off
// Before Asio: its awaitable header uses std::exchange without including <utility>.
#include <utility>
// clang-format on
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <thread>

#include "relay/socket.hpp"
#include "testing/descriptors.hpp"
#include "testing/eventually.hpp"
#include "tools/signal-server/relay_server.hpp"
#include "tools/signal-server/server.hpp"
#include "tools/signal-server/ws_relay_server.hpp"

namespace hv::signal_server {
namespace {

using namespace std::chrono_literals;
using core::test_support::open_descriptors;
using desktop::testing::eventually;

// A loopback connection, closed when dropped.
struct Client {
  explicit Client(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // True when the server closes the connection within `limit`.
  bool closed_by_server_within(std::chrono::milliseconds limit) const {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return true;
      if (n < 0) return false;  // timed out
    }
    return false;
  }

  int fd;
  bool connected = false;
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Limits with a join deadline short enough for a test.
RelayLimits quick_limits() {
  RelayLimits limits;
  limits.join_deadline = 200ms;
  return limits;
}

TEST(SignalServerResources, TcpRelayLetsGoOfFinishedAndSilentConnections) {
  auto relay = TcpRelayServer::start(std::make_shared<RelayHub>(), "127.0.0.1:0", quick_limits());
  ASSERT_TRUE(relay) << relay.error();
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    Client c((*relay)->port());
    ASSERT_TRUE(c.connected);
    ::shutdown(c.fd, SHUT_WR);
    EXPECT_TRUE(c.closed_by_server_within(2s));
  }
  const auto end = std::chrono::steady_clock::now() + 3s;
  while ((*relay)->connection_count() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*relay)->connection_count(), 0u) << "finished workers joined";
  EXPECT_LE(open_descriptors(), before + 1);

  Client silent((*relay)->port());  // connects and never joins
  EXPECT_TRUE(silent.closed_by_server_within(3s));
}

TEST(SignalServerResources, WsRelayClosesSilentAndUnjoinedConnections) {
  auto relay = WsRelayServer::start(std::make_shared<RelayHub>(), "127.0.0.1:0", quick_limits());
  ASSERT_TRUE(relay) << relay.error();
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"no request at all", ""},
      {"upgraded, never joined",
       "GET /v1/relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
       "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
       "13\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client((*relay)->port());
    ASSERT_TRUE(client.connected);
    if (!c.sent.empty()) {
      ASSERT_GT(::send(client.fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), 0);
    }
    EXPECT_TRUE(client.closed_by_server_within(3s));
  }
}

// ---- a peer that stops reading ----

const std::string kSession = "5e551011-0b0d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kTicket = "ticket-1";

// A relay peer driven by hand: it joins, then sends data frames or reads nothing at all.
class HandPeer {
 public:
  virtual ~HandPeer() = default;
  // Sends one frame, waiting while the relay does not take it; false once the relay has
  // closed the connection.
  virtual bool send(const Bytes& frame) = 0;
  // The next frame the relay sends, waiting for it; nothing once the connection has ended.
  virtual std::optional<Bytes> receive() = 0;
  virtual int fd() = 0;
};

// A loopback socket with the given receive buffer (0: the system's own), connected to `port`.
relay::Socket connect_with_buffer(std::uint16_t port, int receive_buffer) {
  relay::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  if (receive_buffer > 0)
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return s;
}

bool acked_ok(relay::ByteView frame) {
  const auto ack = relay::decode_relay_frame(frame);
  return ack && std::holds_alternative<relay::Ack>(*ack) &&
         std::get<relay::Ack>(*ack).status == AckStatus::Ok;
}

struct TcpHandPeer final : HandPeer {
  static std::unique_ptr<HandPeer> join(std::uint16_t port, Role role, int receive_buffer) {
    auto p = std::make_unique<TcpHandPeer>();
    p->socket = connect_with_buffer(port, receive_buffer);
    if (!p->socket.valid()) return nullptr;
    if (!relay::write_length_prefixed(p->socket,
                                      *relay::encode_join_frame(role, kSession, kTicket)))
      return nullptr;
    (void)relay::set_read_timeout(p->socket, 5s);
    const auto ack = relay::read_length_prefixed(p->socket);
    if (!ack || !acked_ok(*ack)) return nullptr;
    (void)relay::set_read_timeout(p->socket, std::nullopt);
    return p;
  }
  bool send(const Bytes& frame) override {
    return relay::write_length_prefixed(socket, frame).has_value();
  }
  std::optional<Bytes> receive() override {
    auto frame = relay::read_length_prefixed(socket);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
  int fd() override { return socket.fd(); }
  relay::Socket socket;
};

struct WsHandPeer final : HandPeer {
  static std::unique_ptr<HandPeer> join(std::uint16_t port, Role role, int receive_buffer) {
    namespace beast = boost::beast;
    auto p = std::make_unique<WsHandPeer>();
    relay::Socket s = connect_with_buffer(port, receive_buffer);
    if (!s.valid()) return nullptr;
    beast::error_code ec;
    p->ws.next_layer().assign(boost::asio::ip::tcp::v4(), ::dup(s.fd()), ec);
    if (ec) return nullptr;
    p->ws.handshake("127.0.0.1", "/v1/relay", ec);
    if (ec) return nullptr;
    p->ws.binary(true);
    p->ws.auto_fragment(false);
    const Bytes join = *relay::encode_join_frame(role, kSession, kTicket);
    p->ws.write(boost::asio::buffer(join), ec);
    beast::flat_buffer ack;
    if (!ec) p->ws.read(ack, ec);
    if (ec) return nullptr;
    const auto data = ack.cdata();
    if (!acked_ok({static_cast<const std::uint8_t*>(data.data()), data.size()})) return nullptr;
    return p;
  }
  bool send(const Bytes& frame) override {
    boost::beast::error_code ec;
    ws.write(boost::asio::buffer(frame), ec);
    return !ec;
  }
  std::optional<Bytes> receive() override {
    boost::beast::error_code ec;
    boost::beast::flat_buffer in;
    ws.read(in, ec);
    if (ec) return std::nullopt;
    const auto data = in.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    return Bytes(bytes, bytes + data.size());
  }
  int fd() override { return ws.next_layer().native_handle(); }
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
};

// Reads and drops what the relay still sends until it closes the connection; true when it
// did within `limit`.
bool read_to_close(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
}

// Stops a sender or reader where it waits on the connection (also after a failing check).
struct Unblock {
  int fd;
  ~Unblock() { ::shutdown(fd, SHUT_RDWR); }
};

enum class Front { Tcp, Ws };

class RelayQueueBounds : public ::testing::TestWithParam<Front> {
 protected:
  // Short, so that the test does not wait long for the close it checks.
  static constexpr auto kFinishTime = 500ms;

  void SetUp() override {
    hub_->allow(kSession, Role::Client, kTicket);
    hub_->allow(kSession, Role::Viewer, kTicket);
    RelayLimits limits;
    limits.finish_time = kFinishTime;
    if (GetParam() == Front::Tcp) {
      auto s = TcpRelayServer::start(hub_, "127.0.0.1:0", limits);
      ASSERT_TRUE(s) << s.error();
      tcp_ = std::move(*s);
    } else {
      auto s = WsRelayServer::start(hub_, "127.0.0.1:0", limits);
      ASSERT_TRUE(s) << s.error();
      ws_ = std::move(*s);
    }
  }
  std::unique_ptr<HandPeer> join(Role role, int receive_buffer = 0) {
    return tcp_ ? TcpHandPeer::join(tcp_->port(), role, receive_buffer)
                : WsHandPeer::join(ws_->port(), role, receive_buffer);
  }
  std::size_t connections() { return tcp_ ? tcp_->connection_count() : ws_->connection_count(); }

  std::shared_ptr<RelayHub> hub_ = std::make_shared<RelayHub>();
  std::unique_ptr<TcpRelayServer> tcp_;
  std::unique_ptr<WsRelayServer> ws_;
};

// The host sends far more than the relay may queue to a viewer that never reads after its
// ack: the relay queues up to its bound and stops reading from the host; the session's end
// closes both connections within the finish time, although the viewer still reads nothing.
TEST_P(RelayQueueBounds, APeerThatNeverReadsHoldsABoundedQueueUntilShortlyAfterTheEnd) {
  auto viewer = join(Role::Viewer, 64 * 1024);
  auto host = join(Role::Client);
  ASSERT_TRUE(viewer && host);
  // Far above the bound plus every socket buffer on the way (the relay's grow by
  // themselves).
  constexpr std::uint64_t kOffered = 128ull << 20;
  const Bytes payload(relay::kMaxPayload, 7);
  std::atomic<std::uint64_t> sent{0};  // payload bytes
  std::promise<void> sender_stopped;
  auto stopped = sender_stopped.get_future();
  std::jthread sending([&] {
    for (std::uint64_t seq = 2; sent.load() < kOffered; ++seq) {
      if (!host->send(*relay::encode_data_frame(Role::Client, seq, payload))) break;
      sent += payload.size();
    }
    sender_stopped.set_value();
  });
  const Unblock unblock{host->fd()};
  const auto has_stopped = [&] { return stopped.wait_for(0s) == std::future_status::ready; };

  const auto host_paused = [&] { return hub_->traffic(kSession).value()[0].paused > 0; };
  ASSERT_TRUE(eventually([&] { return host_paused() || has_stopped(); }, 20s));
  EXPECT_TRUE(host_paused()) << "the relay took all " << sent.load() << " bytes from the host";
  EXPECT_LE(hub_->queued_bytes(kSession, Role::Viewer),
            RelayQueueBound::kMaxBytes + relay::kMaxFrame);

  hub_->end_session(kSession);
  // The close is due at the finish time; the rest is room for a busy machine.
  EXPECT_TRUE(eventually([&] { return connections() == 0; }, kFinishTime + 3s))
      << connections() << " connections still held after the end";
  EXPECT_TRUE(read_to_close(viewer->fd(), 10s)) << "the viewer's connection is still open";
}

// The host sends far more than the bound before the viewer joins: the relay holds up to the
// bound and stops reading from the host; once the viewer joins, every frame arrives, in
// order, and the host reads on.
TEST_P(RelayQueueBounds, FramesSentBeforeTheViewerJoinsStopTheHostAtTheBoundThenAllArrive) {
  auto host = join(Role::Client);
  ASSERT_TRUE(host);
  // Far above the bound plus every socket buffer on the way.
  constexpr std::uint64_t kFrames = 80;
  constexpr std::uint64_t kFirstSeq = 2;
  const Bytes payload(relay::kMaxPayload, 7);
  std::atomic<std::uint64_t> sent{0};
  std::jthread sending([&] {
    for (std::uint64_t seq = kFirstSeq; seq < kFirstSeq + kFrames; ++seq) {
      if (!host->send(*relay::encode_data_frame(Role::Client, seq, payload))) break;
      ++sent;
    }
  });
  const Unblock unblock_host{host->fd()};

  const auto host_paused = [&] { return hub_->traffic(kSession).value()[0].paused > 0; };
  ASSERT_TRUE(eventually([&] { return host_paused() || sent.load() == kFrames; }, 20s));
  EXPECT_TRUE(host_paused()) << "the relay took all " << sent.load() << " frames from the host";
  EXPECT_LE(hub_->held_bytes(kSession, Role::Viewer),
            RelayQueueBound::kMaxBytes + relay::kMaxFrame);

  auto viewer = join(Role::Viewer);
  ASSERT_TRUE(viewer);
  std::vector<std::uint64_t> received;  // the sequence numbers, as they came
  std::atomic<bool> reading{true};
  std::jthread receiving([&] {
    while (received.size() < kFrames) {
      const auto frame = viewer->receive();
      if (!frame) break;
      const auto header = relay::check_data_frame(*frame);
      if (!header || header->length != payload.size()) break;
      received.push_back(header->seq);
    }
    reading = false;
  });
  const Unblock unblock_viewer{viewer->fd()};
  ASSERT_TRUE(eventually([&] { return !reading.load(); }, 30s));
  std::vector<std::uint64_t> expected(kFrames);
  std::iota(expected.begin(), expected.end(), kFirstSeq);
  EXPECT_EQ(received, expected);
}

INSTANTIATE_TEST_SUITE_P(Fronts, RelayQueueBounds, ::testing::Values(Front::Tcp, Front::Ws),
                         [](const auto& param_info) {
                           return param_info.param == Front::Tcp ? "Tcp" : "Ws";
                         });

// With no descriptor left, a pending connection makes every accept fail at once; the
// accept loops must wait between tries rather than use a whole core.
TEST(SignalServerResources, AcceptOutOfDescriptorsDoesNotSpin) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own: with every descriptor taken
  // they report good objects as bad. The plain build runs this test.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  auto hub = std::make_shared<RelayHub>();
  auto relay = TcpRelayServer::start(hub);
  ASSERT_TRUE(relay);
  auto http = SignalServer::start(ServerOptions{});
  ASSERT_TRUE(http);
  auto ws = WsRelayServer::start(hub);
  ASSERT_TRUE(ws);
  struct Case {
    const char* name;
    std::uint16_t port;
  } cases[] = {{"tcp relay", (*relay)->port()},
               {"http server", (*http)->http_port()},
               {"ws relay", (*ws)->port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    std::vector<int> fillers;
    rlimit low = saved;
    low.rlim_cur = open_descriptors() + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(c.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(500ms);
    const double used = cpu_seconds() - cpu_before;
    for (int fd : fillers) ::close(fd);
    ::close(client);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(used, 0.2) << "seconds of CPU in half a second";
  }
}

}  // namespace
}  // namespace hv::signal_server
