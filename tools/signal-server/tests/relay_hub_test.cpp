/*
 * Drives the relay hub by direct calls, with fake peers in place of network connections, so each
 * effect can be checked as soon as the call returns. A hub test starts with a fresh hub that knows
 * the tickets of one session, joins one or both roles, forwards frames, and then looks at what the
 * peers recorded and what the hub still holds. The queue bound that pauses and resumes senders,
 * and the comparison of secrets, are also tested on their own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tools/signal-server/relay_server.hpp"
#include "tools/signal-server/secrets.hpp"
#include "tools/signal-server/tests/fake_peer.hpp"

namespace hv::signal_server {
namespace {

const std::string kSession = "0b4f2a6e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
// The parentheses matter: with braces, 64 and 'h' would be taken as a list of two characters.
const std::string kHostTicket(64, 'h');
const std::string kViewerTicket(64, 'v');

// The hub asks the callback for the expected ticket of a session and role; an id other than
// kSession has none. Role::Client is the host's side here, and Role::Viewer the operator's.
std::shared_ptr<RelayHub> hub_with_session() {
  auto hub = std::make_shared<RelayHub>();
  hub->set_ticket_source([](const std::string& id, Role role) -> std::optional<std::string> {
    if (id != kSession) return std::nullopt;
    return role == Role::Client ? kHostTicket : kViewerTicket;
  });
  return hub;
}

relay::Join join(Role role, const std::string& ticket) { return {role, kSession, ticket}; }

// The payload is the same for every frame, so frames differ in sender and sequence number only.
// The cut test counts on both roles' frames having one size.
Bytes data(Role from, std::uint64_t seq) {
  const std::uint8_t payload[] = {1, 2, 3};
  return *relay::encode_data_frame(from, seq, payload);
}

// The order of the cases is part of the test. The refused joins come first, so the later Ok for
// each role shows that a bad ticket takes no seat; the last case then finds the host's seat taken
// and gets Full.
TEST(RelayHubAccess, EachRoleJoinsOnlyWithItsOwnTicket) {
  struct Case {
    const char* name;
    Role role;
    std::string ticket;
    AckStatus ack;
  } cases[] = {
      {"operator's ticket as host", Role::Client, kViewerTicket, AckStatus::BadTicket},
      {"host's ticket as operator", Role::Viewer, kHostTicket, AckStatus::BadTicket},
      {"shortened ticket", Role::Client, kHostTicket.substr(1), AckStatus::BadTicket},
      {"host", Role::Client, kHostTicket, AckStatus::Ok},
      {"operator", Role::Viewer, kViewerTicket, AckStatus::Ok},
      {"host again", Role::Client, kHostTicket, AckStatus::Full},
  };
  auto hub = hub_with_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hub->join(join(c.role, c.ticket), std::make_shared<FakePeer>()).ack, c.ack);
  }
}

TEST(RelayHubAccess, FramesNamingAnotherSenderAreDroppedAndTheEndClosesAll) {
  auto hub = hub_with_session();
  auto host = std::make_shared<FakePeer>();
  ASSERT_EQ(hub->join(join(Role::Client, kHostTicket), host).ack, AckStatus::Ok);
  hub->forward(kSession, Role::Client, data(Role::Viewer, 1), nullptr);  // forged sender
  hub->forward(kSession, Role::Client, data(Role::Client, 2), nullptr);
  // No viewer has joined, so a forwarded frame is held for that role. A count of one out of two
  // shows that the frame naming the wrong sender was dropped, not stored.
  EXPECT_EQ(hub->held_frames(kSession, Role::Viewer), 1u);

  hub->end_session(kSession);
  EXPECT_TRUE(host->finished && !host->closed) << "the end lets a connection write what it has";
  EXPECT_EQ(hub->held_frames(kSession, Role::Viewer), 0u) << "held frames are let go";
}

// Both roles of the session joined with their own tickets: (host, viewer).
std::pair<std::shared_ptr<FakePeer>, std::shared_ptr<FakePeer>> join_both(RelayHub& hub) {
  auto host = std::make_shared<FakePeer>();
  auto viewer = std::make_shared<FakePeer>();
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(hub.join(join(Role::Client, kHostTicket), host).ack, AckStatus::Ok);
  EXPECT_EQ(hub.join(join(Role::Viewer, kViewerTicket), viewer).ack, AckStatus::Ok);
  return {host, viewer};
}

TEST(RelayHubModes, SilentDropsFramesCutClosesAndNormalForwardsAgain) {
  auto hub = hub_with_session();
  auto [host, viewer] = join_both(*hub);
  // set_mode answers with the number of sessions it changed, so an id the hub does not know gives
  // 0.
  EXPECT_EQ(hub->set_mode("another-session", RelayMode::Silent), 0u);
  hub->forward(kSession, Role::Client, data(Role::Client, 2), nullptr);
  ASSERT_EQ(viewer->got.size(), 1u) << "another session's mode changes nothing here";

  EXPECT_EQ(hub->set_mode(kSession, RelayMode::Silent), 1u);
  hub->forward(kSession, Role::Client, data(Role::Client, 3), nullptr);
  hub->forward(kSession, Role::Viewer, data(Role::Viewer, 2), nullptr);
  EXPECT_EQ(viewer->got.size(), 1u);
  EXPECT_TRUE(host->got.empty());
  EXPECT_FALSE(host->closed || viewer->closed) << "a silent relay keeps its connections";
  EXPECT_EQ(hub->held_frames(kSession, Role::Viewer), 0u) << "nothing is held for later";

  EXPECT_EQ(hub->set_mode("", RelayMode::Normal), 1u);
  hub->forward(kSession, Role::Client, data(Role::Client, 4), nullptr);
  // The two are frames 2 and 4: frame 3, sent during the silence, does not turn up after the
  // return to normal.
  EXPECT_EQ(viewer->got.size(), 2u);

  EXPECT_EQ(hub->set_mode(kSession, RelayMode::Cut), 1u);
  EXPECT_TRUE(host->closed && viewer->closed);
  auto again = std::make_shared<FakePeer>();
  EXPECT_EQ(hub->join(join(Role::Client, kHostTicket), again).ack, AckStatus::Ok)
      << "a cut session's seats are free again";
}

TEST(RelayHubModes, ACutAfterBytesLandsOnTheFrameThatReachesThemAndNotBefore) {
  auto hub = hub_with_session();
  auto [host, viewer] = join_both(*hub);
  const std::size_t frame = data(Role::Client, 1).size();
  EXPECT_EQ(hub->cut_after("another-session", frame), 0u);
  // With frames of F bytes the budget is 2F + 1. Two frames make 2F and stay below it; the third
  // would make 3F and triggers the cut. The extra byte keeps the second frame from landing exactly
  // on the budget.
  ASSERT_EQ(hub->cut_after(kSession, 2 * frame + 1), 1u);
  hub->forward(kSession, Role::Client, data(Role::Client, 1), nullptr);
  hub->forward(kSession, Role::Viewer, data(Role::Viewer, 1), nullptr);
  EXPECT_FALSE(host->closed || viewer->closed) << "frames from either side count, up to the budget";
  EXPECT_EQ(viewer->got.size() + host->got.size(), 2u);
  hub->forward(kSession, Role::Client, data(Role::Client, 2), nullptr);
  EXPECT_TRUE(host->closed && viewer->closed);
  EXPECT_EQ(viewer->got.size(), 1u) << "the frame that reached the budget is not forwarded";

  auto [again, other] = join_both(*hub);
  // Seven frames, 3 to 9, go well past the old budget of 2F + 1, so a budget that was still armed
  // or started anew would close these connections too.
  for (std::uint64_t seq = 3; seq < 10; ++seq)
    hub->forward(kSession, Role::Client, data(Role::Client, seq), nullptr);
  EXPECT_FALSE(again->closed || other->closed) << "one cut: the next connections stay";
  EXPECT_EQ(other->got.size(), 7u);
}

// Follows the byte count: two halves reach the bound, so the second add returns false and notes
// the sender. Removing one byte makes room and resumes it; removing a half then leaves kHalf - 1
// bytes with nobody waiting.
TEST(RelayQueueBound, TheSenderOfTheFrameThatFillsTheQueueWaitsForRoomOrTheEnd) {
  constexpr std::size_t kHalf = RelayQueueBound::kMaxBytes / 2;
  auto sender = std::make_shared<FakePeer>();
  RelayQueueBound queue;
  EXPECT_TRUE(queue.add(kHalf, sender));
  EXPECT_FALSE(queue.add(kHalf, sender)) << "the frame that fills the queue";
  queue.remove(1);
  EXPECT_EQ(sender->resumed, 1) << "room again";
  queue.remove(kHalf);
  EXPECT_EQ(sender->resumed, 1) << "resumed once per wait";

  // The kHalf - 1 bytes left plus kHalf + 1 reach the bound exactly, so the sender waits again.
  EXPECT_FALSE(queue.add(kHalf + 1, sender));
  queue.release();
  EXPECT_EQ(sender->resumed, 2) << "the end of the connection resumes its sender";
  // After release the bound no longer holds anyone back, although the bytes still count: the final
  // total is the 2 * kHalf from before plus this frame.
  EXPECT_TRUE(queue.add(RelayQueueBound::kMaxBytes, sender)) << "and nobody waits for it again";
  EXPECT_EQ(queue.bytes(), 2 * kHalf + RelayQueueBound::kMaxBytes);
}

// The host sends before the operator joins: what is held for the operator fills the queue
// bound and pauses the host; at the join the held frames go to the operator's queue in
// order, and the host reads on at once only if that queue has room.
TEST(RelayHubHeldFrames, FillTheQueueBoundPauseTheSenderAndPassToTheJoiningQueue) {
  const Bytes payload(relay::kMaxPayload, 5);
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "the joining queue has room" : "the joining queue is full");
    auto hub = hub_with_session();
    auto host = std::make_shared<FakePeer>();
    ASSERT_EQ(hub->join(join(Role::Client, kHostTicket), host).ack, AckStatus::Ok);
    // Frames 2 to `seq`, until the hub pauses the host (40 MB: far above the bound).
    std::uint64_t seq = 1;
    bool read_on = true;
    // The increment comes before the frame is encoded, so the first one carries 2 and `seq` ends
    // as the number of the last frame sent. The limit of 100 ends the loop even if the hub never
    // asks for a pause.
    while (read_on && seq < 100)
      read_on = hub->forward(kSession, Role::Client,
                             *relay::encode_data_frame(Role::Client, ++seq, payload), host);
    ASSERT_FALSE(read_on) << "the host was never paused";
    const std::size_t held = hub->held_bytes(kSession, Role::Viewer);
    EXPECT_GE(held, RelayQueueBound::kMaxBytes);
    // The frame that reaches the bound is still held, so the total may pass kMaxBytes, but by less
    // than one whole frame.
    EXPECT_LT(held, RelayQueueBound::kMaxBytes + relay::kMaxFrame);
    EXPECT_EQ(hub->traffic(kSession).value()[0].paused, 1u);
    EXPECT_EQ(host->resumed, 0);

    auto viewer = std::make_shared<FakePeer>();
    // Has to be set before the join, because the join itself delivers the held frames and reads
    // this answer.
    viewer->room = room;
    ASSERT_EQ(hub->join(join(Role::Viewer, kViewerTicket), viewer).ack, AckStatus::Ok);
    // Numbering starts at 2, so a last number of 41 would mean 40 frames. The count is the same in
    // both runs: a full queue still takes over every held frame.
    ASSERT_EQ(viewer->got.size(), seq - 1);
    for (std::uint64_t i = 0; i < viewer->got.size(); ++i)
      EXPECT_EQ(relay::decode_data_header(viewer->got[i])->seq, i + 2);
    EXPECT_EQ(hub->held_bytes(kSession, Role::Viewer), 0u);
    // With room the hub resumes the host during the join. Without room it does not, and the host
    // is handed to the viewer's queue as the sender to wake later, which the fake peer keeps in
    // `waiting`.
    EXPECT_EQ(host->resumed, room ? 1 : 0);
    EXPECT_EQ(viewer->waiting, room ? nullptr : host) << "the full queue resumes the host";
  }
}

// The unequal pairs differ in the last byte, in the first byte, and in length with either side the
// shorter. A comparison that stopped at the end of the shorter string would take "abc" and "ab"
// for equal.
TEST(SignalServerSecrets, EqualOnlyWhenEveryByteAndTheLengthMatch) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {{"", "", true},        {"abc", "abc", true},
               {"abc", "abd", false}, {"abc", "ab", false},
               {"ab", "abc", false},  {std::string(64, 'x'), std::string(64, 'x'), true},
               {"xbc", "abc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(secrets_equal(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace hv::signal_server
