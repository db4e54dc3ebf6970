// What the page is given through a screen channel that refuses pushes or has no room:
// played in order, it always ends on the host's last picture, with nothing kept back
// for long and every delivery counted once.
#include "desktop/session/screen_delivery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/message_tags.hpp"
#include "screen_capture/stream_messages.hpp"
#include "shell/bridge.hpp"

namespace hv::desktop {
namespace {

namespace sc = screen_capture;
using core::Bytes;

constexpr std::uint16_t kWidth = 320, kHeight = 200, kTile = 64;
constexpr std::uint16_t kColumns = 5, kRows = 4;

// A page's channel: refuses pushes by a rule, and takes messages only when told.
class PageChannel final : public shell::BinaryChannel {
 public:
  bool send(std::span<const std::uint8_t> message) override {
    ++pushes;
    if (refuse_all || (refuse_every_other && pushes % 2 == 0)) return false;
    received.emplace_back(message.begin(), message.end());
    ++waiting_;
    return true;
  }
  std::size_t waiting() const override { return waiting_; }
  bool send_note(std::string_view text) override {
    notes.push_back({std::string(text), received.size()});
    return true;
  }
  bool is_open() const override { return open; }
  const std::string& window() const override { return window_; }
  void take_all() { waiting_ = 0; }

  bool refuse_every_other = false;
  bool refuse_all = false;
  bool open = true;
  std::size_t pushes = 0;
  std::vector<Bytes> received;
  // Each note with the number of messages sent before it.
  std::vector<std::pair<std::string, std::size_t>> notes;

 private:
  std::size_t waiting_ = 0;
  std::string window_ = "main";
};

using Picture = std::map<std::pair<int, int>, std::string>;  // (column, row) → content

Bytes full_frame(const std::string& scene) {
  return sc::encode_full_frame(kWidth, kHeight, Bytes(scene.begin(), scene.end()), 60, 1);
}

Bytes tile_frame(const std::vector<std::pair<std::pair<int, int>, std::string>>& tiles) {
  std::vector<sc::EncodedTile> encoded;
  for (const auto& [at, content] : tiles) {
    encoded.push_back({Bytes(content.begin(), content.end()), static_cast<std::uint16_t>(at.first),
                       static_cast<std::uint16_t>(at.second)});
  }
  return sc::encode_tile_frame(kWidth, kHeight, kTile, encoded, 2);
}

// Applies one message as the page paints it: a full frame covers every tile, a tile
// frame its own tiles.
void paint_onto(Picture& picture, const Bytes& message) {
  core::ByteReader r(message);
  if (core::starts_with_tag(message, core::tags::kFullFrame)) {
    r.bytes(18);
    const auto scene = r.bytes(r.u32());
    for (int c = 0; c < kColumns; ++c) {
      for (int row = 0; row < kRows; ++row)
        picture[{c, row}] = "full:" + std::string(core::as_text(scene));
    }
    return;
  }
  r.bytes(10);
  const std::uint16_t count = r.u16();
  r.u64();
  for (std::uint16_t i = 0; i < count; ++i) {
    const int c = r.u16();
    const int row = r.u16();
    picture[{c, row}] = std::string(core::as_text(r.bytes(r.u32())));
  }
  ASSERT_TRUE(r.at_end());
}

Picture play(const std::vector<Bytes>& messages) {
  Picture picture;
  for (const auto& m : messages) paint_onto(picture, m);
  return picture;
}

TEST(ScreenDelivery, RefusedPushesNeverLeaveATileOlderThanTheHostsLast) {
  for (const bool take_slowly : {false, true}) {
    SCOPED_TRACE(take_slowly ? "page takes messages every third pass" : "page takes at once");
    std::mt19937 random(7);
    PageChannel page;
    page.refuse_every_other = true;
    ScreenDelivery delivery;
    Picture host;
    std::vector<Bytes> sent;
    std::size_t deliveries = 0;
    for (int step = 0; step < 120; ++step) {
      Bytes message;
      if (step == 0 || step == 57) {
        message = full_frame("scene" + std::to_string(step));
      } else {
        std::vector<std::pair<std::pair<int, int>, std::string>> tiles;
        for (int n = 1 + static_cast<int>(random() % 6); n > 0; --n) {
          const std::pair at{static_cast<int>(random() % kColumns),
                             static_cast<int>(random() % kRows)};
          tiles.push_back({at, "t" + std::to_string(step) + "-" + std::to_string(n)});
        }
        message = tile_frame(tiles);
      }
      paint_onto(host, message);
      if (delivery.offer(page, message)) ++deliveries;
      if (!take_slowly || step % 3 == 0) page.take_all();
      if (delivery.flush(page)) ++deliveries;
    }
    // The screen goes still: the page keeps taking, what was kept goes out.
    for (int pass = 0; pass < 4; ++pass) {
      page.take_all();
      if (delivery.flush(page)) ++deliveries;
    }
    EXPECT_EQ(delivery.kept_messages(), 0u);
    EXPECT_EQ(play(page.received), host);
    if (take_slowly) {
      EXPECT_LT(page.received.size(), 90u) << "what waits is merged, not replayed";
    }
    EXPECT_LE(deliveries, page.received.size()) << "a full frame and its tiles count once";
    EXPECT_GE(deliveries + 10, page.received.size());
  }
}

TEST(ScreenDelivery, AFullFrameAfterKeptTilesSupersedesThem) {
  PageChannel page;
  ScreenDelivery delivery;
  // The page has two messages waiting: everything after them is kept.
  ASSERT_TRUE(delivery.offer(page, full_frame("a")));
  ASSERT_TRUE(delivery.offer(page, tile_frame({{{0, 0}, "x"}})));
  EXPECT_FALSE(delivery.offer(page, tile_frame({{{1, 0}, "y"}, {{2, 1}, "z"}})));
  EXPECT_FALSE(delivery.offer(page, tile_frame({{{1, 0}, "y2"}})));
  EXPECT_EQ(delivery.kept_messages(), 2u);
  EXPECT_FALSE(delivery.offer(page, full_frame("b")));
  EXPECT_FALSE(delivery.offer(page, tile_frame({{{3, 3}, "w"}})));
  EXPECT_EQ(delivery.kept_messages(), 4u);
  EXPECT_FALSE(delivery.flush(page)) << "nothing goes out while the page has no room";

  // The page was told once, after the two it has, that pictures are kept for it.
  EXPECT_EQ(page.notes, (std::vector<std::pair<std::string, std::size_t>>{{"kept", 2}}));

  page.take_all();
  EXPECT_TRUE(delivery.flush(page));
  ASSERT_EQ(page.received.size(), 4u) << "the kept full frame, then one tile message";
  EXPECT_EQ(page.received[2], full_frame("b"));
  EXPECT_EQ(page.received[3], tile_frame({{{3, 3}, "w"}}));
  EXPECT_EQ(delivery.kept_messages(), 0u);
  EXPECT_FALSE(delivery.flush(page));
}

TEST(ScreenDelivery, KeptTilesOfAnotherPictureSizeOrATruncatedFullFrameAreHandledAsThePageWould) {
  PageChannel page;
  ScreenDelivery delivery;
  page.refuse_all = true;
  EXPECT_FALSE(delivery.offer(page, tile_frame({{{0, 0}, "old"}})));
  // A truncated full frame supersedes nothing (the page drops it).
  Bytes truncated = full_frame("cut");
  truncated.pop_back();
  EXPECT_FALSE(delivery.offer(page, truncated));
  page.refuse_all = false;
  EXPECT_TRUE(delivery.flush(page));
  ASSERT_EQ(page.received.size(), 1u);
  EXPECT_EQ(page.received[0], tile_frame({{{0, 0}, "old"}}));

  // Another picture size: the page clears its canvas, so the old tile would never show.
  page.refuse_all = true;
  EXPECT_FALSE(delivery.offer(page, tile_frame({{{1, 1}, "older"}})));
  const Bytes other =
      sc::encode_tile_frame(640, 400, kTile, std::vector<sc::EncodedTile>{{Bytes{'n'}, 9, 0}}, 3);
  EXPECT_FALSE(delivery.offer(page, other));
  page.refuse_all = false;
  page.take_all();
  EXPECT_TRUE(delivery.flush(page));
  ASSERT_EQ(page.received.size(), 2u);
  EXPECT_EQ(page.received[1], other);

  // A closed page drops what is kept.
  page.refuse_all = true;
  EXPECT_FALSE(delivery.offer(page, tile_frame({{{0, 0}, "gone"}})));
  EXPECT_EQ(delivery.kept_messages(), 1u);
  page.open = false;
  EXPECT_FALSE(delivery.flush(page));
  EXPECT_EQ(delivery.kept_messages(), 0u);
}

}  // namespace
}  // namespace hv::desktop
