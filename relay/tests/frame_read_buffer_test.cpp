/*
 * Feeds FrameReadBuffer the way a stream read does: prepare room, copy in what arrived, commit
 * that count, then call finish once. The tests then look at where the bytes ended up: the first
 * ones in head(), the rest in the Bytes object handed to the constructor. They also cover the size
 * limit, messages too short to fill the head, and dropping bytes from the front.
 */
#include "relay/frame_read_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

namespace hv::relay {
namespace {

// Writes `message` into the read target in pieces of the given sizes, as a stream read
// would: prepare room, copy what arrived, commit.
void read_in_pieces(FrameReadBuffer& in, const Bytes& message, std::size_t piece) {
  std::size_t done = 0;
  while (done < message.size()) {
    // The last piece may be shorter: 1000 bytes in pieces of 300 end with one of 100.
    const std::size_t n = std::min(piece, message.size() - done);
    const auto room = in.prepare(n + 7);  // more room than arrives, as reads ask
    // buffer_copy stops at the smaller side, so it returns n only if prepare gave at least n
    // bytes.
    const auto copied =
        boost::asio::buffer_copy(room, boost::asio::buffer(message.data() + done, n));
    // A failed ASSERT leaves only this helper, before finish; the calling test goes on.
    ASSERT_EQ(copied, n);
    in.commit(n);
    done += n;
  }
  in.finish();
}

TEST(RelayFrameReadBuffer, SplitsHeadAndBodyWhateverThePieces) {
  Bytes message(1000);
  // The values wrap after 255, but neighbours always differ, so a body shifted by one byte fails
  // the comparison.
  std::iota(message.begin(), message.end(), std::uint8_t{0});
  struct Case {
    const char* name;
    std::size_t head;
    std::size_t piece;
    std::size_t old_body;  // size of the reused buffer before the read
  } cases[] = {
      {"head and body, one piece", kDataHeader, 1000, 0},
      {"head and body, byte by byte", kDataHeader, 1, 0},
      {"head split across pieces", kDataHeader, 5, 0},
      {"reused buffer larger than the body", kDataHeader, 64, 5000},
      {"reused buffer smaller than the body", kDataHeader, 300, 10},
      {"no head", 0, 128, 2000},
      {"head asked above a data header", kDataHeader + 10, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xee filling would show if old contents stayed in front of the body or behind it.
    Bytes body(c.old_body, 0xee);
    FrameReadBuffer in(c.head, body, kMaxFrame);
    read_in_pieces(in, message, c.piece);
    // The head never exceeds kDataHeader, even when the constructor is asked for ten bytes more.
    const std::size_t head = std::min(c.head, kDataHeader);
    EXPECT_EQ(in.size(), message.size());
    EXPECT_TRUE(std::ranges::equal(in.head(), std::span(message).first(head)));
    EXPECT_TRUE(std::ranges::equal(body, std::span(message).subspan(head)));
  }
}

TEST(RelayFrameReadBuffer, RefusesMoreThanItsMaximumAndShortMessagesStayInTheHead) {
  Bytes body;
  FrameReadBuffer in(kDataHeader, body, 100);
  EXPECT_THROW((void)in.prepare(101), std::length_error);
  (void)in.prepare(60);
  in.commit(60);
  // Committed bytes count towards the maximum: 60 + 41 is 101 and refused, 60 + 40 is exactly 100
  // and allowed.
  EXPECT_THROW((void)in.prepare(41), std::length_error);
  EXPECT_NO_THROW((void)in.prepare(40));

  // A message shorter than a data header leaves an empty body and a short head.
  Bytes short_body(50, 1);
  FrameReadBuffer short_in(kDataHeader, short_body, kMaxFrame);
  // Nine bytes arrive as 4, 4 and 1.
  read_in_pieces(short_in, Bytes(9, 2), 4);
  EXPECT_EQ(short_in.head().size(), 9u);
  EXPECT_TRUE(short_body.empty());
}

TEST(RelayFrameReadBuffer, ConsumeDropsTheFirstBytes) {
  Bytes message(40);
  std::iota(message.begin(), message.end(), std::uint8_t{1});
  Bytes body;
  FrameReadBuffer in(kDataHeader, body, kMaxFrame);
  const auto room = in.prepare(message.size());
  boost::asio::buffer_copy(room, boost::asio::buffer(message));
  in.commit(message.size());
  // Consuming before finish moves the split too: the head then starts at message byte 5 and the
  // body at 5 + kDataHeader.
  in.consume(5);
  in.finish();
  EXPECT_EQ(in.size(), message.size() - 5);
  EXPECT_TRUE(std::ranges::equal(in.head(), std::span(message).subspan(5, kDataHeader)));
  EXPECT_TRUE(std::ranges::equal(body, std::span(message).subspan(5 + kDataHeader)));
}

}  // namespace
}  // namespace hv::relay
