// Peer links on loopback: the direct attempt with its hello exchange, and both relay
// kinds against the test relays.
// clang-format off
// Before Asio: its awaitable header uses std::exchange without including <utility>.
#include <utility>
// clang-format on
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "relay/addresses.hpp"
#include "relay/candidates.hpp"
#include "relay/link.hpp"
#include "relay/tcp_link.hpp"
#include "relay/ws_link.hpp"
#include "testing/log_capture.hpp"
#include "tools/signal-server/relay_server.hpp"
#include "tools/signal-server/ws_relay_server.hpp"

namespace hv::relay {
namespace {

using namespace std::chrono_literals;
using signal_server::AckFault;
using signal_server::RelayHub;
using signal_server::TcpRelayServer;
using signal_server::WsRelayServer;

constexpr const char* kSession = "5f0c6f1e-8f8e-4c39-9d0a-2b7f5e9b1a11";
const AddressProbe kNoRoute = [] { return std::optional<SocketAddress>(); };

Bytes pattern(std::size_t n, std::uint64_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) >> 3);
  return b;
}

// Polls a link until a frame arrives (or the wait gives up).
std::expected<Data, LinkError> recv_wait(PeerLink& link, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = link.try_recv();
    if (!r) return std::unexpected(r.error());
    if (*r) return std::move(**r);
    if (std::chrono::steady_clock::now() > end)
      return std::unexpected(LinkError::io(IoError::timed_out()));
    std::this_thread::sleep_for(1ms);
  }
}

// Takes frames until the link reports its error: the numbers taken, and the error.
std::pair<std::vector<std::uint64_t>, std::optional<LinkError>> drain(PeerLink& link) {
  std::vector<std::uint64_t> seqs;
  std::optional<LinkError> error;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!error && std::chrono::steady_clock::now() < end) {
    auto r = link.try_recv();
    if (!r)
      error = r.error();
    else if (*r)
      seqs.push_back((*r)->seq);
    else
      std::this_thread::sleep_for(1ms);
  }
  return {seqs, error};
}

// Sends frames each way and checks that they arrive whole and in order.
void exchange(PeerLink& a, PeerLink& b, int count) {
  for (int dir = 0; dir < 2; ++dir) {
    PeerLink& from = dir ? b : a;
    PeerLink& to = dir ? a : b;
    std::jthread sender([&] {
      for (int i = 0; i < count; ++i) {
        const std::size_t size = (i % 5 == 4) ? 400000 : static_cast<std::size_t>(i * 977 % 20000);
        ASSERT_TRUE(from.send(100 + i, pattern(size, i)).has_value());
      }
    });
    for (int i = 0; i < count; ++i) {
      auto d = recv_wait(to);
      ASSERT_TRUE(d.has_value()) << d.error().text();
      EXPECT_EQ(d->seq, static_cast<std::uint64_t>(100 + i));
      const std::size_t size = (i % 5 == 4) ? 400000 : static_cast<std::size_t>(i * 977 % 20000);
      EXPECT_EQ(d->payload, pattern(size, i));
      EXPECT_EQ(d->from, dir ? Role::Viewer : Role::Client);
    }
  }
}

// A connected loopback pair of plain sockets.
std::pair<Socket, Socket> socket_pair() {
  auto listener = listen_tcp("127.0.0.1:0");
  EXPECT_TRUE(listener.has_value());
  auto port = local_port(*listener);
  auto client = connect_timeout(*parse_socket_address("127.0.0.1:" + std::to_string(*port)), 2s);
  auto server = accept_for(*listener, 2s);
  EXPECT_TRUE(client && server && *server);
  return {std::move(*client), std::move(**server)};
}

TEST(RelayLinkTcp, FramesPackedTogetherOrTrickledInArriveWhole) {
  auto [writer, reader] = socket_pair();
  auto link = TcpLink::start(std::move(reader), Role::Viewer, PeerLink::Kind::Direct);
  ASSERT_TRUE(link.has_value());
  // Sizes around the reader's buffer, and frames it must skip between the data frames.
  const std::size_t sizes[] = {0, 1, 100, 4075, 4076, 4095, 4096, 4097, 70000, 3};
  Bytes stream;
  const auto append = [&stream](const Bytes& frame) {
    auto framed = length_prefixed(frame);
    stream.insert(stream.end(), framed->begin(), framed->end());
  };
  std::uint64_t seq = 1;
  for (const std::size_t size : sizes) {
    append(*encode_data_frame(Role::Client, seq++, pattern(size, size)));
    append(encode_ack_frame(AckStatus::Ok));
  }
  Bytes trailing = *encode_data_frame(Role::Client, seq, pattern(10, 10));
  trailing.insert(trailing.end(), 5000, 0xcc);  // bytes after the payload, dropped
  append(trailing);

  // All at once, then again in small pieces.
  ASSERT_TRUE(write_all(writer, stream));
  std::jthread trickle([&writer, &stream] {
    for (std::size_t i = 0; i < stream.size(); i += 997)
      (void)write_all(writer,
                      std::span(stream).subspan(i, std::min<std::size_t>(997, stream.size() - i)));
  });
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    for (std::size_t i = 0; i <= std::size(sizes); ++i) {
      auto d = recv_wait(**link);
      ASSERT_TRUE(d.has_value()) << d.error().text();
      const std::size_t size = i < std::size(sizes) ? sizes[i] : 10;
      EXPECT_EQ(d->seq, i + 1);
      EXPECT_EQ(d->payload, pattern(size, size));
      (*link)->recycle(std::move(d->payload));  // later frames are read into it
    }
  }
}

// Both sides run the direct attempt at once, each accepting and connecting; the host
// sees no candidates when `host_knows_viewer` is false (the operator's bundle never
// arrived). The listeners are closed afterwards, as transport selection does.
struct DirectLinks {
  std::unique_ptr<TcpLink> host;
  std::unique_ptr<TcpLink> viewer;
};
std::expected<DirectLinks, std::string> direct_links(bool host_knows_viewer = true) {
  auto host = build_candidate_bundle(kSession, Role::Client, kNoRoute);
  auto viewer = build_candidate_bundle(kSession, Role::Viewer, kNoRoute);
  if (!host || !viewer) return std::unexpected("no candidates");
  const auto host_sees =
      host_knows_viewer ? viewer->bundle.candidates : std::vector<PeerCandidate>{};
  auto h = std::async(std::launch::async, [&] {
    return try_p2p(host->listener, host_sees, Role::Client, kSession, 2500ms);
  });
  auto v = try_p2p(viewer->listener, host->bundle.candidates, Role::Viewer, kSession, 2500ms);
  auto hr = h.get();
  host->listener.close();
  viewer->listener.close();
  if (!hr) return std::unexpected("host: " + hr.error().text());
  if (!v) return std::unexpected("operator: " + v.error().text());
  return DirectLinks{std::move(*hr), std::move(*v)};
}

TEST(RelayLinkDirect, PeersMeetAndCarryFramesBothWays) {
  auto links = direct_links();
  ASSERT_TRUE(links.has_value()) << links.error();
  TcpLink& a = *links->host;
  TcpLink& b = *links->viewer;
  EXPECT_EQ(a.kind(), PeerLink::Kind::Direct);
  EXPECT_EQ(b.kind(), PeerLink::Kind::Direct);
  exchange(a, b, 20);

  // Too large: refused as a frame error, and the link carries the next message.
  auto big = a.send(1, Bytes(400001));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), LinkError::Kind::Frame);
  EXPECT_EQ(big.error().text(), "protokol: çerçeve çok büyük");
  ASSERT_TRUE(a.send(2, Bytes{7}).has_value());
  EXPECT_EQ(recv_wait(b)->payload, Bytes{7});

  // A poisoned socket lock counts as a broken link. Such a link cannot shut its socket
  // down, so the peer closes to end its reader.
  a.poison_socket_lock_for_tests();
  b.close();
  auto poisoned = a.send(3, Bytes{7});
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().io_error(), IoError::connection_aborted());
}

TEST(RelayLinkDirect, OneSidedCandidatesStillMeet) {
  // The operator's bundle never arrived: the host connects to nobody and only accepts.
  auto links = direct_links(false);
  ASSERT_TRUE(links.has_value()) << links.error();
  exchange(*links->host, *links->viewer, 3);
}

// A raw peer that accepts one connection and answers with a given hello.
TEST(RelayLinkDirect, HelloMustNameSessionAndTheOtherRole) {
  struct Case {
    const char* name;
    Bytes hello;
    std::string error;  // empty: accepted
  } cases[] = {
      {"right session, operator", *encode_hello(Role::Viewer, kSession), ""},
      {"other session", *encode_hello(Role::Viewer, "another-session"), "oturum uyuşmazlığı"},
      {"own role reflected", *encode_hello(Role::Client, kSession), "oturum uyuşmazlığı"},
      {"role byte 9",
       [] {
         auto h = *encode_hello(Role::Viewer, kSession);
         h[4] = 9;
         return h;
       }(),
       "oturum uyuşmazlığı"},
      {"not a hello", *encode_join_frame(Role::Viewer, kSession, "t"),
       "protokol: geçersiz çerçeve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    const auto port = *local_port(*listener);
    std::jthread peer([&] {
      auto s = accept_for(*listener, 5s);
      ASSERT_TRUE(s && *s);
      ASSERT_TRUE(write_length_prefixed(**s, c.hello).has_value());
      (void)read_length_prefixed(**s);  // the other side's hello
      std::this_thread::sleep_for(50ms);
    });
    auto s = connect_timeout(*parse_socket_address("127.0.0.1:" + std::to_string(port)), 1s);
    ASSERT_TRUE(s.has_value());
    auto r = p2p_handshake(std::move(*s), Role::Client, kSession);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << r.error().text();
    else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(RelayLinkDirect, AttemptEndsOnUnusableCandidateOrBudget) {
  auto listener = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listener && set_nonblocking(*listener, true));
  // An IPv6 host without brackets ends the attempt at its turn, long before the budget.
  const auto start = std::chrono::steady_clock::now();
  auto r = try_p2p(*listener, {{"::1", 9, CandidateKind::Host}}, Role::Client, kSession, 60s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "p2p başarısız");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // Nobody there: the budget ends the attempt with the last connect error.
  auto closed = listen_tcp("127.0.0.1:0");
  const auto dead_port = *local_port(*closed);
  closed->close();
  auto r2 = try_p2p(*listener, {{"127.0.0.1", dead_port, CandidateKind::Host}}, Role::Client,
                    kSession, 300ms);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), LinkError::Kind::Io);
}

TEST(RelayLinkDirect, ClosedPeerGivesQueuedFramesThenError) {
  auto links = direct_links();
  ASSERT_TRUE(links.has_value()) << links.error();
  TcpLink& a = *links->host;
  {
    auto b = std::move(links->viewer);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->send(i + 2, Bytes{static_cast<std::uint8_t>(i)}));
  }  // dropped: its socket is shut down
  auto [seqs, error] = drain(a);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2, 3, 4}));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), LinkError::Kind::Io);
  EXPECT_EQ(error->io_error(), IoError::connection_aborted());
  EXPECT_FALSE(a.try_recv().has_value());  // the error again
}

// Sends and receives after `close()` fail at once with the connection-aborted error.
void expect_closed(PeerLink& link) {
  auto sent = link.send(9, Bytes{1});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), LinkError::Kind::Io);
  auto got = link.try_recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().io_error(), IoError::connection_aborted());
}

TEST(RelayLinkDirect, CloseDropsQueuedFramesAndBreaksThePeer) {
  auto links = direct_links();
  ASSERT_TRUE(links.has_value()) << links.error();
  TcpLink& host = *links->host;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(links->viewer->send(i + 2, Bytes{1}));
  std::this_thread::sleep_for(200ms);  // let the frames reach the host's queue
  host.close();
  expect_closed(host);
  host.close();  // a second close changes nothing
  expect_closed(host);
  auto [seqs, error] = drain(*links->viewer);
  EXPECT_TRUE(seqs.empty());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->io_error(), IoError::connection_aborted());
}

// ---- relays ----

enum class Kind { Tcp, Ws };

class RelayLinks : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<RelayHub>();
    if (GetParam() == Kind::Tcp) {
      auto s = TcpRelayServer::start(hub_);
      ASSERT_TRUE(s.has_value()) << s.error();
      tcp_ = std::move(*s);
    } else {
      auto s = WsRelayServer::start(hub_);
      ASSERT_TRUE(s.has_value()) << s.error();
      ws_ = std::move(*s);
    }
    hub_->allow(kSession, Role::Client, "ticket-1");
    hub_->allow(kSession, Role::Viewer, "ticket-1");
  }

  std::expected<std::unique_ptr<PeerLink>, LinkError> join(Role role,
                                                           std::string ticket = "ticket-1",
                                                           std::chrono::milliseconds ack = 5s,
                                                           std::string_view session = kSession) {
    if (GetParam() == Kind::Tcp) {
      return connect_tcp_relay(*parse_tcp_relay_addr(tcp_->address()), session, role, ticket,
                               {.connect = 2s, .ack = ack});
    }
    WsTimeouts t;
    t.ack = ack;
    return ws_relay_connect(ws_->url(), session, role, ticket, {}, t);
  }

  std::shared_ptr<RelayHub> hub_;
  std::unique_ptr<TcpRelayServer> tcp_;
  std::unique_ptr<WsRelayServer> ws_;
};

TEST_P(RelayLinks, LatePeerGetsHeldFramesThenBothWays) {
  auto host = join(Role::Client);
  ASSERT_TRUE(host.has_value()) << host.error().text();
  EXPECT_EQ((*host)->kind(),
            GetParam() == Kind::Tcp ? PeerLink::Kind::RelayTcp : PeerLink::Kind::RelayWs);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*host)->send(2 + i, pattern(1000, i)));
  // The operator joins late; the relay held the frames for it.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (hub_->held_frames(kSession, Role::Viewer) < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  auto viewer = join(Role::Viewer);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().text();
  for (int i = 0; i < 3; ++i) {
    auto d = recv_wait(**viewer);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->seq, static_cast<std::uint64_t>(2 + i));
    EXPECT_EQ(d->payload, pattern(1000, i));
  }
  exchange(**host, **viewer, 25);
  auto big = (*host)->send(1, Bytes(400001));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), LinkError::Kind::Frame);
}

TEST_P(RelayLinks, RefusedJoins) {
  testing_support::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  struct Case {
    const char* name;
    std::optional<AckStatus> fault;
    std::string ticket;
    std::string rendering;
  } cases[] = {
      {"full", AckStatus::Full, "ticket-1", "Some(Ack(Full))"},
      {"bad ticket hook", AckStatus::BadTicket, "ticket-1", "Some(Ack(BadTicket))"},
      {"limit", AckStatus::Limit, "ticket-1", "Some(Ack(Limit))"},
      {"busy", AckStatus::Busy, "ticket-1", "Some(Ack(Busy))"},
      {"wrong ticket", std::nullopt, "ticket-2", "Some(Ack(BadTicket))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault)
      hub_->set_ack_fault(kSession, Role::Viewer, {.status = c.fault});
    else
      hub_->clear_ack_fault(kSession, Role::Viewer);
    auto l = join(Role::Viewer, c.ticket);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().text(), "katılım reddedildi");
    if (GetParam() == Kind::Ws) {
      bool seen = false;
      for (auto& e : logs.events("hv_relay::ws_sync"))
        seen |= e.find("reason")->text() == "katılım reddedildi: " + c.rendering;
      EXPECT_TRUE(seen);
    }
  }
  // A second join of a role already in the session is refused as full.
  hub_->clear_ack_fault(kSession, Role::Viewer);
  auto first = join(Role::Viewer);
  ASSERT_TRUE(first.has_value());
  auto second = join(Role::Viewer);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), LinkError::Kind::JoinRejected);
}

TEST_P(RelayLinks, SilentRelayEndsWithinTheAckTime) {
  testing_support::LogCapture logs;
  hub_->set_ack_fault(kSession, Role::Client, {.status = std::nullopt, .silent = true});
  auto l = join(Role::Client, "ticket-1", 400ms);
  ASSERT_FALSE(l.has_value());
  if (GetParam() == Kind::Tcp) {
    EXPECT_EQ(l.error().kind(), LinkError::Kind::Io);  // the read time-out
  } else {
    EXPECT_EQ(l.error().kind(), LinkError::Kind::JoinRejected);
    auto e = logs.find("hv_relay::ws_sync", "ws relay bağlantısı kurulamadı");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->find("reason")->text(), "katılım reddedildi: None");
  }
}

TEST_P(RelayLinks, RelayEndingTheSessionBreaksTheLinkAfterQueuedFrames) {
  auto host = join(Role::Client);
  auto viewer = join(Role::Viewer);
  ASSERT_TRUE(host && viewer);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*host)->send(2 + i, Bytes{1}));
  // The relay has taken the frames; it passes them on before it ends the connections.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (hub_->traffic(kSession).value()[0].frames < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  hub_->end_session(kSession);
  auto [seqs, error] = drain(**viewer);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2, 3, 4}));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), LinkError::Kind::Io);
  EXPECT_EQ(error->io_error(), IoError::connection_aborted());
  EXPECT_FALSE((*viewer)->try_recv().has_value());
}

// A frame sent and flushed reaches the peer although its link closes right after it while
// the peer keeps sending (a frame arriving at a closing link ends it at once).
TEST_P(RelayLinks, AFlushedFrameOutlivesACloseRightAfterIt) {
  for (int round = 10; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string session = "5e551011-0000-4000-8000-0000000000" + std::to_string(round);
    hub_->allow(session, Role::Client, "ticket-1");
    hub_->allow(session, Role::Viewer, "ticket-1");
    // Bounds for two busy cores: the peer's sends take most of them meanwhile.
    auto host = join(Role::Client, "ticket-1", 10s, session);
    auto viewer = join(Role::Viewer, "ticket-1", 10s, session);
    ASSERT_TRUE(host && viewer);
    std::atomic<bool> sending{true};
    std::jthread chatter([&] {
      for (std::uint64_t seq = 2; sending.load() && (*viewer)->send(seq, Bytes(64)); ++seq) {
      }
    });
    ASSERT_TRUE((*host)->send(900, Bytes{7}));
    EXPECT_TRUE((*host)->flush(10s));
    (*host)->close();
    std::optional<Data> last;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!last && std::chrono::steady_clock::now() < end) {
      auto d = (*viewer)->recv_for(100ms);
      if (!d) break;
      if (*d && (*d)->seq == 900) last = std::move(**d);
    }
    sending.store(false);
    (*viewer)->close();
    EXPECT_TRUE(last.has_value()) << "the flushed frame was lost";
  }
}

TEST_P(RelayLinks, CloseEndsTheOwnSide) {
  auto host = join(Role::Client);
  auto viewer = join(Role::Viewer);
  ASSERT_TRUE(host && viewer);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*viewer)->send(2 + i, Bytes{1}));
  std::this_thread::sleep_for(200ms);  // let the frames reach the host's queue
  (*host)->close();
  expect_closed(**host);
  (*host)->close();
  expect_closed(**host);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayLinks, ::testing::Values(Kind::Tcp, Kind::Ws),
                         [](const auto& param_info) {
                           return param_info.param == Kind::Tcp ? "Tcp" : "Ws";
                         });

TEST(RelayLinkWs, StartupLimitGivesUpWithoutLogLine) {
  testing_support::LogCapture logs;
  auto hub = std::make_shared<RelayHub>();
  auto server = WsRelayServer::start(hub);
  ASSERT_TRUE(server.has_value());
  hub->allow(kSession, Role::Client, "t");
  hub->set_ack_fault(kSession, Role::Client, {.status = std::nullopt, .silent = true});
  WsTimeouts t;
  t.startup = 300ms;  // shorter than the ack wait: the caller gives up first
  auto l = ws_relay_connect((*server)->url(), kSession, Role::Client, "t", {}, t);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind(), LinkError::Kind::JoinRejected);
  EXPECT_FALSE(logs.find("hv_relay::ws_sync", "ws relay bağlantısı kurulamadı").has_value());
}

TEST(RelayLinkWs, UnreachableRelayIsLogged) {
  testing_support::LogCapture logs;
  auto closed = listen_tcp("127.0.0.1:0");
  const auto port = *local_port(*closed);
  closed->close();
  auto l = ws_relay_connect("ws://127.0.0.1:" + std::to_string(port) + "/v1/relay", kSession,
                            Role::Client, "t", {});
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text(), "katılım reddedildi");
  EXPECT_TRUE(logs.find("hv_relay::ws_sync", "ws relay bağlantısı kurulamadı").has_value());
  // Bad join fields are refused before anything starts.
  auto bad =
      ws_relay_connect("ws://127.0.0.1:1/v1/relay", std::string(65, 'a'), Role::Client, "t", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "protokol: geçersiz çerçeve");
}

// A relay that answers one join with an ack and then records the upgrade's Host header
// and the raw header of the first WebSocket frame that follows.
class RawFrameRelay {
 public:
  struct Seen {
    std::string host;
    bool fin = false;
    int opcode = -1;
    std::uint64_t length = 0;
  };

  explicit RawFrameRelay(const char* address)
      : acceptor_(ioc_, {boost::asio::ip::make_address(address), 0}) {
    boost::asio::co_spawn(ioc_, serve(), boost::asio::detached);
    thread_ = std::jthread([this] { ioc_.run_for(5s); });
  }
  std::string url() const {
    const auto ep = acceptor_.local_endpoint();
    const std::string host =
        ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    return "ws://" + host + ":" + std::to_string(ep.port()) + "/v1/relay";
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Seen seen() {
    thread_.join();
    return seen_;
  }

 private:
  boost::asio::awaitable<void> serve() {
    namespace beast = boost::beast;
    using boost::asio::use_awaitable;
    auto socket = co_await acceptor_.async_accept(use_awaitable);
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    co_await beast::http::async_read(socket, buffer, request, use_awaitable);
    seen_.host = std::string(request[beast::http::field::host]);
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    co_await ws.async_accept(request, use_awaitable);
    beast::flat_buffer join;
    co_await ws.async_read(join, use_awaitable);
    ws.binary(true);
    co_await ws.async_write(boost::asio::buffer(encode_ack_frame(AckStatus::Ok)), use_awaitable);
    std::array<std::uint8_t, 8> head{};
    co_await boost::asio::async_read(ws.next_layer(), boost::asio::buffer(head.data(), 2),
                                     use_awaitable);
    seen_.fin = (head[0] & 0x80) != 0;
    seen_.opcode = head[0] & 0x0F;
    const std::size_t extra = (head[1] & 0x7F) == 127 ? 8 : (head[1] & 0x7F) == 126 ? 2 : 0;
    seen_.length = head[1] & 0x7F;
    if (extra) {
      co_await boost::asio::async_read(ws.next_layer(), boost::asio::buffer(head.data(), extra),
                                       use_awaitable);
      seen_.length = 0;
      for (std::size_t i = 0; i < extra; ++i) seen_.length = (seen_.length << 8) | head[i];
    }
  }

  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  Seen seen_;
  std::jthread thread_;
};

// A relay that acks one join, then sends data frames without pause while it records the
// frames it receives and how the connection ends.
class ChattyRelay {
 public:
  struct Seen {
    std::vector<std::uint64_t> seqs;
    boost::system::error_code end;
  };

  ChattyRelay() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(ioc_, serve(), boost::asio::detached);
    thread_ = std::jthread([this] { ioc_.run_for(10s); });
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/relay";
  }
  Seen seen() {
    thread_.join();
    return seen_;
  }

 private:
  using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  boost::asio::awaitable<void> chatter() {
    boost::system::error_code ec;
    for (std::uint64_t seq = 2; !ec; ++seq) {
      co_await ws_->async_write(
          boost::asio::buffer(*encode_data_frame(Role::Viewer, seq, Bytes(64))),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  boost::asio::awaitable<void> serve() {
    using boost::asio::use_awaitable;
    ws_.emplace(co_await acceptor_.async_accept(use_awaitable));
    Ws& ws = *ws_;
    co_await ws.async_accept(use_awaitable);
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);  // the join
    ws.binary(true);
    co_await ws.async_write(boost::asio::buffer(encode_ack_frame(AckStatus::Ok)), use_awaitable);
    boost::asio::co_spawn(ioc_, chatter(), boost::asio::detached);
    for (;;) {
      buffer.clear();
      co_await ws.async_read(buffer, boost::asio::redirect_error(use_awaitable, seen_.end));
      if (seen_.end) break;
      const auto data = buffer.cdata();
      auto header =
          decode_data_header({static_cast<const std::uint8_t*>(data.data()), data.size()});
      if (header) seen_.seqs.push_back(header->seq);
    }
  }

  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<Ws> ws_;
  Seen seen_;
  std::jthread thread_;
};

// A link closed while frames keep arriving ends with the close handshake: resetting the
// connection instead could make the relay lose the frames written just before.
TEST(RelayLinkWs, CloseWhileFramesArriveEndsWithTheCloseHandshake) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ChattyRelay relay;
    auto link = ws_relay_connect(relay.url(), kSession, Role::Client, "t", {});
    ASSERT_TRUE(link.has_value()) << link.error().text();
    ASSERT_TRUE(recv_wait(**link).has_value());  // the relay's frames are arriving
    ASSERT_TRUE((*link)->send(900, Bytes{7}));
    EXPECT_TRUE((*link)->flush(5s));
    (*link)->close();
    const auto seen = relay.seen();
    EXPECT_EQ(seen.seqs, std::vector<std::uint64_t>{900});
    EXPECT_EQ(seen.end, boost::beast::websocket::error::closed) << seen.end.message();
  }
}

// A message of any size up to the largest frame goes out as one WebSocket frame, and the
// upgrade names the relay's address as a Host header can carry it.
TEST(RelayLinkWs, EachMessageIsOneFrameAndTheHostIsWellFormed) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    RawFrameRelay relay(address);
    auto link = ws_relay_connect(relay.url(), kSession, Role::Client, "t", {});
    ASSERT_TRUE(link.has_value()) << link.error().text();
    const Bytes payload = pattern(400000, 3);
    ASSERT_TRUE((*link)->send(9, payload));
    const auto seen = relay.seen();
    const std::string port = std::to_string(relay.port());
    EXPECT_EQ(seen.host,
              std::string(address) == "::1" ? "[::1]:" + port : std::string(address) + ":" + port);
    EXPECT_TRUE(seen.fin);
    EXPECT_EQ(seen.opcode, 2);  // binary
    EXPECT_EQ(seen.length, encode_data_frame(Role::Client, 9, payload)->size());
  }
}

TEST(RelayLinkWs, UpgradeHostLeavesOutDefaultPorts) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"ws://relay.example/v1/relay", "relay.example"},
      {"ws://relay.example:80/v1/relay", "relay.example"},
      {"wss://relay.example:443/v1/relay", "relay.example"},
      {"wss://relay.example:80/v1/relay", "relay.example:80"},
      {"ws://[::1]:36553/v1/relay", "[::1]:36553"},
      {"wss://[2001:db8::1]/v1/relay", "[2001:db8::1]"},
      {"http://relay.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ws_upgrade_host(c.url), c.host);
  }
}

// The session threads of this process that are still alive.
int relay_session_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "hv-relay-ws";
  }
  return count;
}

// A start that fails returns only after its session thread has ended.
TEST(RelayLinkWs, FailedStartLeavesNoThreadBehind) {
  const auto settle = std::chrono::steady_clock::now() + 5s;
  while (relay_session_threads() > 0 && std::chrono::steady_clock::now() < settle)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay_session_threads(), 0);

  auto hub = std::make_shared<RelayHub>();
  auto server = WsRelayServer::start(hub);
  ASSERT_TRUE(server.has_value());
  hub->allow(kSession, Role::Client, "t");
  auto closed = listen_tcp("127.0.0.1:0");
  const auto closed_port = *local_port(*closed);
  closed->close();

  struct Case {
    const char* name;
    std::string url;
    std::string ticket;
    bool silent;
  } cases[] = {
      {"refused join", (*server)->url(), "wrong", false},
      {"unreachable", "ws://127.0.0.1:" + std::to_string(closed_port) + "/v1/relay", "t", false},
      {"caller gives up first", (*server)->url(), "t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.silent)
      hub->set_ack_fault(kSession, Role::Client, {.status = std::nullopt, .silent = true});
    WsTimeouts t;
    t.startup = 300ms;  // the ack wait stays at 10 s: giving up must not wait for it
    const auto started = std::chrono::steady_clock::now();
    auto l = ws_relay_connect(c.url, kSession, Role::Client, c.ticket, {}, t);
    ASSERT_FALSE(l.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(relay_session_threads(), 0);
  }
}

}  // namespace
}  // namespace hv::relay
