// Two session sides (host and operator) in one process: they open a session at the test
// server, agree the key through it, choose a transport and carry sealed messages.
#include "desktop/link/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "authentication/signed_text.hpp"
#include "desktop/link/transport.hpp"
#include "desktop/signaling/directory.hpp"
#include "desktop/signaling/signal.hpp"
#include "testing/link_pair.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_agent.hpp"
#include "testing/signal_test_server.hpp"
#include "testing/test_host.hpp"
#include "testing/transport_ways.hpp"
#include "tools/signal-server/relay_server.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
namespace auth = authentication;
using relay::AckStatus;
using signal_server::AckFault;
using signal_server::RelayHub;

core::uint128 now_ms() { return core::system_clock().unix_ms(); }
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- the numbered test messages ----

constexpr std::string_view kMagic = "TST1";

std::size_t message_size(std::uint32_t i) {
  if (i % 100 == 7) return auth::kMaxPlaintext;  // the largest message there is
  if (i % 9 == 0) return 65536 + i;
  return 8 + (i * 7919u) % 6000;
}

Bytes make_message(std::uint32_t i) {
  Bytes m(message_size(i));
  std::memcpy(m.data(), kMagic.data(), 4);
  std::memcpy(m.data() + 4, &i, 4);
  for (std::size_t k = 8; k < m.size(); ++k)
    m[k] = static_cast<std::uint8_t>((k * 131 + i * 17) >> 2);
  return m;
}

// The test message's number, or nothing for any other message of the session.
std::optional<std::uint32_t> message_index(const Bytes& m) {
  if (m.size() < 8 || std::memcmp(m.data(), kMagic.data(), 4) != 0) return std::nullopt;
  std::uint32_t i;
  std::memcpy(&i, m.data() + 4, 4);
  return i;
}

class SessionPair {
 public:
  // The server over HTTPS (its WebSocket relay at /v1/relay is then "wss://") and a TCP
  // relay that admits the same sessions.
  SessionPair() {
    signal_server::ServerOptions o;
    o.tls_cert_pem = testing::TrustedPki::pki().server_cert_pem;
    o.tls_key_pem = testing::TrustedPki::pki().server_key_pem;
    o.test_hooks = true;
    o.threads = 4;
    auto server = signal_server::SignalServer::start(std::move(o));
    EXPECT_TRUE(server) << server.error();
    server_ = std::move(*server);
    signaling_ = SignalingClient(server_->https_base(), networking::test_support::loopback_agent());
    directory_ = DirectoryClient(server_->https_base(), networking::test_support::loopback_agent());
    hub_ = server_->relay_hub();
    auto tcp = signal_server::TcpRelayServer::start(hub_);
    EXPECT_TRUE(tcp) << tcp.error();
    tcp_relay_ = std::move(*tcp);
  }

  // Request, acceptance and redemption, as the worker loops do them.
  void open_session() {
    ASSERT_EQ(directory_.report_presence(host_.presence(now_ms())), "online");
    auto created =
        signaling_.create_connection_request(host_.display_id(), "Operatör", std::nullopt);
    ASSERT_TRUE(created) << signal_error_name(created.error());
    ASSERT_TRUE(signaling_.poll_inbox(host_.presence(now_ms())));
    auth::Permissions granted;
    granted.screen = true;
    auto session = signaling_.respond_to_request(
        host_.decision(created->request_id, "accept", now_ms()), granted);
    ASSERT_TRUE(session && session->has_value());
    session_id_ = (*session)->session_id;
    host_ticket_ = (*session)->relay_ticket;
    auto status = signaling_.request_status(created->request_id, created->claim_secret);
    ASSERT_TRUE(status && status->session_token);
    auto viewer_keys = auth::generate_ephemeral_keypair();
    auto redeemed = signaling_.redeem_session(created->request_id, *status->session_token,
                                              viewer_keys.public_hex);
    ASSERT_TRUE(redeemed);
    viewer_ticket_ = redeemed->relay_ticket;
    host_ch_ = new_secure_channel(session_id_, auth::generate_ephemeral_keypair(), host_bridge_,
                                  Role::Client);
    viewer_ch_ =
        new_secure_channel(session_id_, std::move(viewer_keys), viewer_bridge_, Role::Viewer);
  }

  // Rounds of both handshake steps until both channels are encrypted.
  void handshake() {
    bool host_done = false, viewer_done = false;
    for (int round = 0; round < 50 && !(host_done && viewer_done); ++round) {
      std::optional<auth::HandshakeOffer> offer;
      if (!host_ch_.offer_posted) {
        auto o = auth::build_handshake_offer(session_id_, host_ch_.keys.public_hex,
                                             host_.identity(), now_ms());
        ASSERT_TRUE(o);
        offer = std::move(*o);
      }
      if (!host_done) host_done = client_channel_handshake(signaling_, host_ch_, std::move(offer));
      if (!viewer_done) viewer_done = channel_handshake(signaling_, viewer_ch_, Role::Viewer);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(host_done && viewer_done);
  }

  // Both sides select at once (the operator after `viewer_delay`).
  std::pair<TransportPath, TransportPath> select(const std::string& relay_url,
                                                 const TransportOptions& o,
                                                 std::chrono::milliseconds viewer_delay = 0ms) {
    auto h = std::async(std::launch::async, [&] {
      return select_transport(relay_url, signaling_, host_ch_, Role::Client, host_ticket_, o);
    });
    std::this_thread::sleep_for(viewer_delay);
    auto v = select_transport(relay_url, signaling_, viewer_ch_, Role::Viewer, viewer_ticket_, o);
    return {h.get(), v};
  }

  std::shared_ptr<RelayHub> hub_;
  std::unique_ptr<signal_server::SignalServer> server_;
  std::unique_ptr<signal_server::TcpRelayServer> tcp_relay_;
  SignalingClient signaling_{""};
  DirectoryClient directory_{""};
  signal_server::testing::TestHost host_{3};
  std::string session_id_;
  std::optional<std::string> host_ticket_, viewer_ticket_;
  std::shared_ptr<RelayBridge> host_bridge_ = std::make_shared<RelayBridge>();
  std::shared_ptr<RelayBridge> viewer_bridge_ = std::make_shared<RelayBridge>();
  SecureChannel host_ch_, viewer_ch_;
};

TransportOptions forced(bool direct, bool relay) {
  TransportOptions o;
  o.probe = [] { return std::optional<relay::SocketAddress>(); };  // loopback candidates only
  o.path.try_direct = direct;
  o.path.try_relay = relay;
  return o;
}

// Sends `count` messages from `tx` while `rx` takes them; every one must arrive, in
// order, with its exact bytes.
void exchange(const SignalingClient& signaling, ChannelHandle& tx, Role tx_role, ChannelHandle& rx,
              std::uint32_t count, std::atomic<bool>& failed) {
  std::jthread sender([&] {
    for (std::uint32_t i = 0; i < count && !failed; ++i) {
      if (!channel_handle_send(tx, signaling, tx_role, make_message(i))) {
        ADD_FAILURE() << "send " << i;
        failed = true;
      }
    }
  });
  std::uint64_t after = 0;
  std::uint32_t next = 0;
  const auto end = std::chrono::steady_clock::now() + 240s;
  while (next < count && !failed && std::chrono::steady_clock::now() < end) {
    auto got = channel_receive(rx, signaling, tx_role, after);
    if (got.empty()) std::this_thread::sleep_for(2ms);
    for (auto& [seq, msg] : got) {
      EXPECT_GT(seq, after);
      after = std::max(after, seq);
      auto index = message_index(msg);
      if (!index) continue;  // channel-ready, the candidate bundle
      if (*index != next || msg != make_message(next)) {
        ADD_FAILURE() << "message " << next << " arrived as " << *index;
        failed = true;
        return;
      }
      ++next;
    }
  }
  EXPECT_EQ(next, count);
}

void exchange_both_ways(SessionPair& s, std::uint32_t count) {
  auto host = channel_handle(s.host_ch_);
  auto viewer = channel_handle(s.viewer_ch_);
  ASSERT_TRUE(host && viewer);
  std::atomic<bool> failed{false};
  std::jthread up([&] { exchange(s.signaling_, *viewer, Role::Viewer, *host, count, failed); });
  exchange(s.signaling_, *host, Role::Client, *viewer, count, failed);
}

TEST(DesktopChannel, HandshakeMakesOneEncryptedChannelPerSide) {
  testing_support::LogCapture logs;
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open_session());
  // Nothing is sent and no number is spent before the key exists.
  EXPECT_FALSE(channel_send(s.signaling_, s.host_ch_, Role::Client, bytes_of("early")));
  EXPECT_FALSE(channel_handle(s.host_ch_));
  ASSERT_NO_FATAL_FAILURE(s.handshake());
  EXPECT_TRUE(s.host_ch_.peer_ready && s.viewer_ch_.peer_ready);
  EXPECT_EQ(*s.host_ch_.key, *s.viewer_ch_.key);
  EXPECT_EQ(logs.events("hv_desktop::channel").size(), 2u);
  // Once encrypted, the host's step discards offers and reports false.
  EXPECT_FALSE(client_channel_handshake(s.signaling_, s.host_ch_, std::nullopt));

  // The first ordinary message carries 2; the operator takes it (and nothing else).
  ASSERT_TRUE(channel_send(s.signaling_, s.host_ch_, Role::Client, bytes_of("first")));
  auto handle = channel_handle(s.viewer_ch_);
  auto got = channel_receive(*handle, s.signaling_, Role::Client, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 2u);
  EXPECT_EQ(got[0].second, Bytes(bytes_of("first").begin(), bytes_of("first").end()));
  // From 0 the receiver also sees "channel-ready" (1), as the session threads do.
  EXPECT_EQ(channel_receive(*handle, s.signaling_, Role::Client, 0).size(), 2u);
  // Too large to seal: refused, and the number is spent.
  EXPECT_FALSE(
      channel_send(s.signaling_, s.host_ch_, Role::Client, Bytes(auth::kMaxPlaintext + 1)));
  ASSERT_TRUE(channel_send(s.signaling_, s.host_ch_, Role::Client, bytes_of("next")));
  got = channel_receive(*handle, s.signaling_, Role::Client, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 4u);
}

using testing::Way;

class DesktopChannelTransport : public ::testing::TestWithParam<Way> {};

TEST_P(DesktopChannelTransport, ThousandMessagesEachWay) {
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open_session());
  ASSERT_NO_FATAL_FAILURE(s.handshake());
  std::string relay_url;
  TransportOptions o;
  TransportPath want = TransportPath::Relay;
  switch (GetParam()) {
    case Way::Direct:
      o = forced(true, false);
      want = TransportPath::Direct;
      break;
    case Way::WsRelay:
      o = forced(false, true);  // "wss://" + the server + "/v1/relay"
      break;
    case Way::TcpRelay:
      o = forced(false, true);
      relay_url = s.tcp_relay_->address();
      break;
    case Way::Envelopes:
      o = forced(false, false);
      want = TransportPath::SignalingHttp;
      break;
  }
  auto [host_path, viewer_path] = s.select(relay_url, o);
  EXPECT_EQ(host_path, want);
  EXPECT_EQ(viewer_path, want);
  const auto kind = s.host_bridge_->current_relay_link();
  if (GetParam() == Way::WsRelay) {
    EXPECT_EQ(kind->kind(), relay::PeerLink::Kind::RelayWs);
  }
  if (GetParam() == Way::TcpRelay) {
    EXPECT_EQ(kind->kind(), relay::PeerLink::Kind::RelayTcp);
  }
  exchange_both_ways(s, 1000);
  // The link carried everything: it is still up.
  EXPECT_EQ(s.host_bridge_->relay_link_active(), want != TransportPath::SignalingHttp);
}

INSTANTIATE_TEST_SUITE_P(Ways, DesktopChannelTransport, ::testing::ValuesIn(testing::kAllWays),
                         [](const auto& param_info) {
                           return testing::way_name(param_info.param);
                         });

TEST(DesktopChannelTransportEdges, LatePeerBundleStillGivesDirectLink) {
  testing_support::LogCapture logs;
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open_session());
  ASSERT_NO_FATAL_FAILURE(s.handshake());
  // The operator starts 2.3 s late: the host's wait for its bundle runs out, the host
  // still listens, and the operator connects to the host's advertised candidate.
  auto [host_path, viewer_path] = s.select("", forced(true, false), 2300ms);
  EXPECT_EQ(host_path, TransportPath::Direct);
  EXPECT_EQ(viewer_path, TransportPath::Direct);
  std::vector<std::string> remotes;
  for (auto& e : logs.events("hv_desktop::relaybridge"))
    if (e.find("message")->text() == "P2P adayları hazır")
      remotes.push_back(e.find("remote")->text());
  std::sort(remotes.begin(), remotes.end());
  EXPECT_EQ(remotes, (std::vector<std::string>{"0", "1"}));
  exchange_both_ways(s, 20);
}

TEST(DesktopChannelTransportEdges, RefusingRelayLeavesEnvelopes) {
  testing_support::LogCapture logs;
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open_session());
  ASSERT_NO_FATAL_FAILURE(s.handshake());
  for (bool ws : {true, false}) {
    for (auto status : {AckStatus::Full, AckStatus::BadTicket, AckStatus::Limit, AckStatus::Busy}) {
      SCOPED_TRACE(std::string(ws ? "ws " : "tcp ") + std::string(relay::ack_status_name(status)));
      s.hub_->set_ack_fault(s.session_id_, Role::Client, {.status = status, .silent = false});
      s.hub_->set_ack_fault(s.session_id_, Role::Viewer, {.status = status, .silent = false});
      auto [h, v] = s.select(ws ? "" : s.tcp_relay_->address(), forced(false, true));
      EXPECT_EQ(h, TransportPath::SignalingHttp);
      EXPECT_EQ(v, TransportPath::SignalingHttp);
      EXPECT_FALSE(s.host_bridge_->relay_link_active());
      if (ws) {
        // The relay's own answer is what refused the join.
        const std::string reason =
            "katılım reddedildi: Some(Ack(" + std::string(relay::ack_status_name(status)) + "))";
        bool seen = false;
        for (auto& e : logs.events("hv_relay::ws_sync")) seen |= e.find("reason")->text() == reason;
        EXPECT_TRUE(seen) << reason;
      }
    }
  }
  auto warn =
      logs.find("hv_desktop::relaybridge", "P2P ve relay başarısız; signaling HTTP zarfları");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->find("error")->text(), "ws relay bağlantısı başarısız");
  // The session goes on over envelopes.
  exchange_both_ways(s, 10);
}

TEST(DesktopChannelTransportEdges, SilentRelayEndsWithinItsBudget) {
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open_session());
  ASSERT_NO_FATAL_FAILURE(s.handshake());
  s.hub_->set_ack_fault(s.session_id_, Role::Client, {.status = std::nullopt, .silent = true});
  s.hub_->set_ack_fault(s.session_id_, Role::Viewer, {.status = std::nullopt, .silent = true});
  // The program's own time limits: 2.2 s bundle wait, then 15 s for the WebSocket join.
  const auto start = std::chrono::steady_clock::now();
  auto [h, v] = s.select("", forced(false, true));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(h, TransportPath::SignalingHttp);
  EXPECT_EQ(v, TransportPath::SignalingHttp);
  EXPECT_LT(took, 40s);
  exchange_both_ways(s, 5);
}

TEST(DesktopChannel, TamperedAndReplayedMessagesAreRefused) {
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open_session());
  ASSERT_NO_FATAL_FAILURE(s.handshake());
  auto [h, v] = s.select("", forced(true, false));
  ASSERT_EQ(h, TransportPath::Direct);
  auto host = channel_handle(s.host_ch_);
  auto viewer = channel_handle(s.viewer_ch_);
  const auto key = s.host_ch_.key->bytes();

  // Over the link: a sealed message with one bit flipped, then a replay of an old number.
  auto link = s.host_bridge_->current_relay_link();
  auto sealed = auth::seal_message(key, s.session_id_, "client", 100, bytes_of("tampered"));
  (*sealed)[20] ^= 1;
  ASSERT_TRUE(link->send(100, *sealed));
  ASSERT_TRUE(channel_handle_send(*host, s.signaling_, Role::Client, bytes_of("good")));  // seq 3
  auto replay = auth::seal_message(key, s.session_id_, "client", 3, bytes_of("replay"));
  ASSERT_TRUE(link->send(3, *replay));
  // An old sealed number re-wrapped by the carrier as a JSON envelope in a new frame.
  auto rewrapped = auth::seal_envelope(key, s.session_id_, "client", 3, bytes_of("rewrapped"));
  const std::string json = core::write_json(auth::envelope_to_json(*rewrapped));
  ASSERT_TRUE(link->send(200, Bytes(json.begin(), json.end())));
  ASSERT_TRUE(channel_handle_send(*host, s.signaling_, Role::Client, bytes_of("after")));  // seq 4

  std::vector<std::string> texts;
  std::uint64_t after = 2;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (texts.size() < 2 && std::chrono::steady_clock::now() < end) {
    for (auto& [seq, m] : channel_receive(*viewer, s.signaling_, Role::Client, after)) {
      after = std::max(after, seq);
      texts.emplace_back(m.begin(), m.end());
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"good", "after"}));

  // Through the server: a tampered envelope is skipped and not counted; a second copy of
  // a number already stored is refused and does not replace the first.
  s.host_bridge_->clear_relay_link();
  s.viewer_bridge_->clear_relay_link();  // without a link every receive asks the server
  auto env = auth::seal_envelope(key, s.session_id_, "client", 50, bytes_of("stored"));
  auto bad = *env;
  bad.ciphertext_hex[0] = bad.ciphertext_hex[0] == '0' ? '1' : '0';
  ASSERT_TRUE(post_signaling_envelope(s.signaling_, s.session_id_, Role::Client, bad));
  auto good = auth::seal_envelope(key, s.session_id_, "client", 51, bytes_of("real"));
  ASSERT_TRUE(post_signaling_envelope(s.signaling_, s.session_id_, Role::Client, *good));
  EXPECT_FALSE(
      post_signaling_envelope(s.signaling_, s.session_id_, Role::Client, *env));  // same seq 50
  auto got = channel_receive(*viewer, s.signaling_, Role::Client, 49);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 51u);
  // The channel's own fetch takes the same one message.
  auto fetched = fetch_envelopes(s.signaling_, s.viewer_ch_, Role::Client);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(std::string(fetched[0].begin(), fetched[0].end()), "real");
  EXPECT_EQ(s.viewer_ch_.last_received, 51u);
}

// ---- over a link alone, without a server ----

// Both sides of a channel on a direct link, sharing a key. The session id is not one the
// server could be asked about, so every message comes over the link.
struct LinkedChannels {
  LinkedChannels() {
    auto pair = testing::direct_pair(kLinkSession);
    const auto key = auth::generate_ephemeral_keypair().secret;
    host = on(pair.host, key);
    viewer = on(pair.viewer, key);
  }
  static std::shared_ptr<ChannelHandle> on(std::shared_ptr<relay::PeerLink> link,
                                           const auth::Secret32& key) {
    auto h = std::make_shared<ChannelHandle>();
    h->session_id = kLinkSession;
    h->sequence = std::make_shared<SendSequence>();
    h->bridge = std::make_shared<RelayBridge>();
    h->bridge->install_relay_link(std::move(link));
    h->key = key;
    return h;
  }
  static constexpr const char* kLinkSession = "link-only-session";
  SignalingClient signaling{""};
  std::shared_ptr<ChannelHandle> host, viewer;
};

TEST(DesktopChannelLink, ViewedAndOwnedMessagesStayIntactWhileBuffersAreReused) {
  LinkedChannels c;
  ASSERT_TRUE(c.host && c.viewer);
  constexpr std::uint32_t kCount = 300;
  std::jthread sender([&c] {
    for (std::uint32_t i = 0; i < kCount; ++i)
      channel_handle_send(*c.host, c.signaling, Role::Client, make_message(i));
  });
  // Taken alternately as views (their buffers go back to the link) and as owned copies,
  // which must not change while later messages reuse buffers.
  std::vector<std::pair<std::uint64_t, Bytes>> kept;
  std::uint32_t next = 0;
  std::uint64_t after = 0;
  const ChannelMessageVisitor check = [&next](std::uint64_t, std::span<const std::uint8_t> m) {
    const Bytes expected = make_message(next);
    EXPECT_TRUE(std::ranges::equal(m, expected)) << "message " << next;
    ++next;
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (next < kCount && std::chrono::steady_clock::now() < end) {
    if (next % 2 == 0) {
      after = channel_receive_each(*c.viewer, c.signaling, Role::Client, after, 10ms, check);
    } else {
      for (auto& m : channel_receive(*c.viewer, c.signaling, Role::Client, after)) {
        after = m.first;
        EXPECT_EQ(m.second, make_message(next)) << "message " << next;
        ++next;
        kept.push_back(std::move(m));
      }
    }
  }
  EXPECT_EQ(next, kCount);
  for (const auto& [seq, m] : kept) {
    const auto index = message_index(m);
    ASSERT_TRUE(index);
    EXPECT_EQ(seq, *index + 2u);
    EXPECT_EQ(m, make_message(*index));
  }
}

TEST(DesktopChannelLink, ViewingReceiverDropsTamperedReplayedAndOldMessages) {
  LinkedChannels c;
  ASSERT_TRUE(c.host && c.viewer);
  const auto key = c.host->key.bytes();
  auto link = c.host->bridge->current_relay_link();
  const auto seal = [&](std::uint64_t seq, std::string_view text) {
    return *auth::seal_message(key, LinkedChannels::kLinkSession, "client", seq, bytes_of(text));
  };
  Bytes tampered = seal(10, "tampered");
  tampered[20] ^= 1;
  const Bytes json_replay_text = [&] {
    auto env = auth::seal_envelope(key, LinkedChannels::kLinkSession, "client", 11, bytes_of("x"));
    const std::string json = core::write_json(auth::envelope_to_json(*env));
    return Bytes(json.begin(), json.end());
  }();
  struct Frame {
    std::uint64_t frame_seq;
    Bytes payload;
  } frames[] = {
      {10, tampered},                 // fails its tag: dropped, number not taken
      {11, seal(11, "eleven")},       //
      {11, seal(11, "replay")},       // the same number again
      {9, seal(9, "older")},          // below the highest taken
      {50, json_replay_text},         // number 11 again, re-wrapped by the carrier
      {10, seal(10, "ten, late")},    // late, below 11: dropped
      {12, seal(12, "twelve")},       //
      {13, Bytes(12, 0)},             // too short to be sealed
      {14, seal(13, "misnumbered")},  // sealed as 13, carried as 14
      {15, seal(15, "fifteen")},
  };
  for (const auto& f : frames) ASSERT_TRUE(link->send(f.frame_seq, f.payload));

  std::vector<std::pair<std::uint64_t, std::string>> got;
  const ChannelMessageVisitor keep = [&got](std::uint64_t seq, std::span<const std::uint8_t> m) {
    got.emplace_back(seq, std::string(m.begin(), m.end()));
  };
  std::uint64_t after = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got.size() < 3 && std::chrono::steady_clock::now() < end)
    after = channel_receive_each(*c.viewer, c.signaling, Role::Client, after, 10ms, keep);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{
                     {11, "eleven"}, {12, "twelve"}, {15, "fifteen"}}));
  EXPECT_EQ(after, 15u);
}

}  // namespace
}  // namespace hv::desktop
