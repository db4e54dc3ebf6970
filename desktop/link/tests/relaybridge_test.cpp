// The relay bridge over real direct links on loopback.
#include "desktop/link/relaybridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "authentication/channel_crypto.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "relay/candidates.hpp"
#include "testing/link_pair.hpp"
#include "testing/log_capture.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using relay::Role;

using testing::LinkPair;

constexpr const char* kSession = "9a1f3c2e-4b5d-4e6f-8a7b-1c2d3e4f5a6b";

LinkPair direct_pair() { return testing::direct_pair(kSession); }

std::vector<std::pair<std::uint64_t, Bytes>> receive_n(RelayBridge& b, std::size_t n) {
  std::vector<std::pair<std::uint64_t, Bytes>> out;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    for (auto& m : relay_receive(b)) out.push_back(std::move(m));
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

TEST(DesktopRelayBridge, EmptySlotFallsBackAtOnce) {
  RelayBridge b;
  EXPECT_FALSE(b.relay_link_active());
  EXPECT_FALSE(send_with_fallback(b, 2, Bytes{1, 2, 3}));
  EXPECT_TRUE(relay_receive(b).empty());
  // A poisoned lock counts as no link and is never fatal.
  b.poison_for_tests();
  EXPECT_FALSE(b.relay_link_active());
  EXPECT_FALSE(b.install_relay_link(nullptr));
  b.clear_relay_link();
}

TEST(DesktopRelayBridge, ALinkThatStaysSilentTooLongIsRemoved) {
  testing_support::LogCapture logs;
  auto pair = direct_pair();
  core::FakeClock clock;
  RelayBridge host(clock), viewer(clock);
  host.install_relay_link(pair.host);
  viewer.install_relay_link(pair.viewer);

  // Quiet for just under the limit since the install: the link stays.
  clock.advance(kLinkSilenceLimit - 1ms);
  EXPECT_TRUE(relay_receive(host).empty());
  EXPECT_TRUE(host.relay_link_active());
  // A frame restarts the count: the limit runs from the last frame heard.
  ASSERT_TRUE(send_with_fallback(viewer, 2, Bytes{7}));
  ASSERT_EQ(receive_n(host, 1).size(), 1u);
  clock.advance(kLinkSilenceLimit - 1ms);
  EXPECT_TRUE(relay_receive(host).empty());
  EXPECT_TRUE(host.relay_link_active());
  EXPECT_FALSE(logs.find("hv_desktop::relaybridge",
                         "doğrudan/relay bağlantısı sessiz kaldı; HTTP yedeğine geçiliyor"));

  clock.advance(1ms);
  EXPECT_TRUE(relay_receive(host).empty());
  EXPECT_FALSE(host.relay_link_active()) << "sends now go as envelopes";
  EXPECT_FALSE(send_with_fallback(host, 3, Bytes{8}));
  EXPECT_TRUE(logs.find("hv_desktop::relaybridge",
                        "doğrudan/relay bağlantısı sessiz kaldı; HTTP yedeğine geçiliyor"));
  // A new link starts its own count.
  auto again = direct_pair();
  host.install_relay_link(again.host);
  EXPECT_TRUE(relay_receive(host).empty());
  EXPECT_TRUE(host.relay_link_active());
}

TEST(DesktopRelayBridge, OversizeKeepsLinkAndBrokenLinkIsRemoved) {
  testing_support::LogCapture logs;
  auto pair = direct_pair();
  RelayBridge host, viewer;
  host.install_relay_link(pair.host);
  viewer.install_relay_link(pair.viewer);

  EXPECT_FALSE(send_with_fallback(host, 2, Bytes(400001)));
  EXPECT_TRUE(host.relay_link_active());
  auto e = logs.find("hv_desktop::relaybridge", "mesaj relay'e sığmadı; HTTP yedeğiyle gidecek");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->find("bytes")->text(), "400001");
  EXPECT_EQ(e->find("error")->text(), "protokol: çerçeve çok büyük");

  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(send_with_fallback(host, 3 + i, Bytes{i}));
  // The host's side goes away after three messages: the operator takes the three, then
  // the link is removed from its bridge.
  host.clear_relay_link();
  pair.host.reset();
  auto got = receive_n(viewer, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, 3u);
  EXPECT_EQ(got[2].second, Bytes{2});
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (viewer.relay_link_active() && std::chrono::steady_clock::now() < end) {
    EXPECT_TRUE(relay_receive(viewer).empty());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(viewer.relay_link_active());
  EXPECT_TRUE(relay_receive(viewer).empty());
}

// A link that ends without a bye while the slot still held it is judged once the session's
// watch has asked the server: an end the server already knew of (the peer announced it
// there) is an information line, and so is one the session's teardown meets; one the
// server still did not know of a window after the link ended is a warning. (The end after
// a bye is an information line at once; the session flow tests cover it through the
// threads that note the bye.)
TEST(DesktopRelayBridge, AnEndWithoutAByeWaitsForTheServersWord) {
  struct Case {
    const char* name;
    void (*settle)(RelayBridge&);
    std::vector<std::string> levels;
  };
  const Case cases[] = {
      {"the server says the session is over",
       [](RelayBridge& b) { b.settle_link_end(true, b.now()); },
       {"INFO"}},
      {"the session is torn down", [](RelayBridge& b) { b.clear_relay_link(); }, {"INFO"}},
      {"still open when asked at once",
       [](RelayBridge& b) { b.settle_link_end(false, b.now()); },
       {}},
      {"still open a window later",
       [](RelayBridge& b) { b.settle_link_end(false, b.now() + kAnnouncedEndWindow); },
       {"WARN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    auto pair = direct_pair();
    RelayBridge viewer;
    viewer.install_relay_link(pair.viewer);
    pair.host->close();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (viewer.relay_link_active() && std::chrono::steady_clock::now() < end) {
      EXPECT_TRUE(relay_receive(viewer).empty());
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(viewer.relay_link_active());
    const auto levels = [&] {
      return logs.levels("hv_desktop::relaybridge", "doğrudan/relay alımı koptu");
    };
    EXPECT_TRUE(levels().empty()) << "judged before the server was asked";
    c.settle(viewer);
    EXPECT_EQ(levels(), c.levels);
  }
}

TEST(DesktopRelayBridge, FailingOldLinkDoesNotRemoveNewerOne) {
  auto first = direct_pair();
  auto second = direct_pair();
  RelayBridge b;
  b.install_relay_link(first.host);
  b.install_relay_link(second.host);
  b.drop_relay_link_if(first.host.get());
  EXPECT_EQ(b.current_relay_link(), second.host);
  b.drop_relay_link_if(second.host.get());
  EXPECT_FALSE(b.relay_link_active());
}

TEST(DesktopRelayBridge, OpensSealedBytesAndJsonEnvelopes) {
  const auto key = authentication::generate_ephemeral_keypair().secret;
  const Bytes msg{'h', 'i'};
  auto sealed = authentication::seal_message(key.bytes(), kSession, "viewer", 7, msg);
  ASSERT_TRUE(sealed);
  auto opened = open_relay_message(key.bytes(), kSession, "viewer", 7, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, msg);
  EXPECT_EQ(opened->seq, 7u);
  EXPECT_EQ(open_relay_message(key.bytes(), kSession, "viewer", 8, *sealed).error(),
            "şifre doğrulanamadı");
  EXPECT_EQ(open_relay_message(key.bytes(), kSession, "client", 7, *sealed).error(),
            "şifre doğrulanamadı");

  // A JSON envelope opens with its own number, whatever the frame's number was.
  auto env = authentication::seal_envelope(key.bytes(), kSession, "viewer", 11, msg);
  ASSERT_TRUE(env);
  const std::string json = core::write_json(authentication::envelope_to_json(*env));
  const Bytes payload(json.begin(), json.end());
  auto enveloped = open_relay_message(key.bytes(), kSession, "viewer", 99, payload);
  ASSERT_TRUE(enveloped);
  EXPECT_EQ(enveloped->plaintext, msg);
  EXPECT_EQ(enveloped->seq, 11u);
  const std::string broken = "{\"seq\":11}";
  EXPECT_FALSE(
      open_relay_message(key.bytes(), kSession, "viewer", 11, Bytes(broken.begin(), broken.end())));
  EXPECT_EQ(open_relay_message(key.bytes(), kSession, "viewer", 1, Bytes(12)).error(), "zarf kısa");
}

// Nonces that begin like a JSON text: such a sealed message must still open in place.
class PrefixedRandom final : public core::RandomSource {
 public:
  explicit PrefixedRandom(std::string_view prefix) : prefix_(prefix) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] =
          i < prefix_.size() ? static_cast<std::uint8_t>(prefix_[i]) : static_cast<std::uint8_t>(i);
  }

 private:
  std::string_view prefix_;
};

TEST(DesktopRelayBridge, OpeningInPlaceGivesWhatTheCopyingOpenGives) {
  const auto key = authentication::generate_ephemeral_keypair().secret;
  const Bytes msg(5000, 0x61);
  const auto seal = [&](std::uint64_t seq, core::RandomSource& random) {
    return *authentication::seal_message(key.bytes(), kSession, "viewer", seq, msg, random);
  };
  PrefixedRandom brace("{"), member("{ \"");
  const Bytes sealed = seal(7, core::secure_random());
  const Bytes brace_sealed = seal(7, brace);
  Bytes brace_tampered = brace_sealed;
  brace_tampered[30] ^= 0x01;
  // Begins as a JSON object with a member would: read as an envelope first, then opened.
  const Bytes member_sealed = seal(7, member);
  Bytes member_tampered = member_sealed;
  member_tampered[30] ^= 0x01;
  Bytes tampered = sealed;
  tampered[30] ^= 0x01;
  const auto env = *authentication::seal_envelope(key.bytes(), kSession, "viewer", 11, msg);
  const std::string json = core::write_json(authentication::envelope_to_json(env));
  const std::string broken_json = "{\"seq\":11}";

  struct Case {
    const char* name;
    Bytes payload;
    std::uint64_t frame_seq;
  } cases[] = {
      {"sealed", sealed, 7},
      {"sealed under another number", sealed, 8},
      {"tampered", tampered, 7},
      {"sealed, nonce starting with a brace", brace_sealed, 7},
      {"tampered, nonce starting with a brace", brace_tampered, 7},
      {"sealed, nonce starting like a JSON member", member_sealed, 7},
      {"tampered, nonce starting like a JSON member", member_tampered, 7},
      {"JSON envelope", Bytes(json.begin(), json.end()), 99},
      {"broken JSON envelope", Bytes(broken_json.begin(), broken_json.end()), 11},
      {"short", Bytes(12), 1},
      {"empty", Bytes(), 1},
  };
  // One opener for every case, as a channel keeps it through good and bad messages.
  authentication::MessageCipher opener(authentication::MessageCipher::Direction::Open);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copying =
        open_relay_message(key.bytes(), kSession, "viewer", c.frame_seq, c.payload);
    auto in_place = open_relay_message_in_place(opener, key.bytes(), kSession, "viewer",
                                                c.frame_seq, c.payload);
    ASSERT_EQ(in_place.has_value(), copying.has_value());
    if (!copying) {
      EXPECT_EQ(in_place.error(), copying.error());
      continue;
    }
    EXPECT_EQ(in_place->seq, copying->seq);
    EXPECT_TRUE(std::ranges::equal(in_place->plaintext, copying->plaintext));
    EXPECT_GE(in_place->plaintext.data(), c.payload.data()) << "a view of the payload's buffer";
    EXPECT_LE(in_place->plaintext.data() + in_place->plaintext.size(),
              c.payload.data() + c.payload.size());
  }
}

TEST(DesktopRelayBridge, JsonEnvelopeOverLinkKeepsFrameNumber) {
  auto pair = direct_pair();
  RelayBridge host, viewer;
  host.install_relay_link(pair.host);
  viewer.install_relay_link(pair.viewer);
  const std::string json = R"({"seq":5,"nonceHex":"00","ciphertextHex":"00"})";
  ASSERT_TRUE(send_with_fallback(host, 42, Bytes(json.begin(), json.end())));
  auto got = receive_n(viewer, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 42u);
}

}  // namespace
}  // namespace hv::desktop
