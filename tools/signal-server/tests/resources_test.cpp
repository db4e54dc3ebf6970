// Resource bounds of the relays and the HTTP server: finished connections let go, idle
// ones timed out, and a failing accept that backs off instead of spinning.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "testing/descriptors.hpp"
#include "tools/signal-server/relay_server.hpp"
#include "tools/signal-server/server.hpp"
#include "tools/signal-server/ws_relay_server.hpp"

namespace hv::signal_server {
namespace {

using namespace std::chrono_literals;
using core::test_support::open_descriptors;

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
