#include "desktop/session/screen_delivery.hpp"

#include <vector>

#include "core/message_tags.hpp"
#include "screen_capture/stream_messages.hpp"
#include "shell/bridge.hpp"

namespace hv::desktop {

namespace sc = screen_capture;

namespace {

// A full frame whose picture fits in the message; the page drops any other.
bool whole_full_frame(core::ByteView message) {
  core::ByteReader r(message);
  r.tag(core::tags::kFullFrame);
  r.bytes(14);  // width, height, reserved byte, quality, capture time
  const std::uint32_t length = r.u32();
  r.bytes(length);
  return r.ok();
}

}  // namespace

bool ScreenDelivery::offer(shell::BinaryChannel& channel, core::ByteView message) {
  if (!channel.is_open()) {
    clear();
    return false;
  }
  const bool nothing_kept = !full_ && !tiles_;
  if (nothing_kept && channel.waiting() < kPageWaitLimit && channel.send(message)) return true;
  keep(message);
  // The page learns, after what it has, that newer pictures are kept for it: it then takes
  // what waits in it at once and paints only once they came.
  if (nothing_kept) (void)channel.send_note(kKeptNote);
  return flush(channel);
}

bool ScreenDelivery::flush(shell::BinaryChannel& channel) {
  if (!full_ && !tiles_) return false;
  if (!channel.is_open()) {
    clear();
    return false;
  }
  if (channel.waiting() >= kPageWaitLimit) return false;
  bool delivered = false;
  if (full_) {
    if (!channel.send(*full_)) return false;
    full_.reset();
    delivered = true;
  }
  if (tiles_) {
    std::vector<sc::EncodedTile> tiles;
    tiles.reserve(tiles_->tiles.size());
    for (const auto& [at, jpeg] : tiles_->tiles) tiles.push_back({jpeg, at.second, at.first});
    const auto message = sc::encode_tile_frame(tiles_->width, tiles_->height, tiles_->tile_size,
                                               tiles, tiles_->capture_time);
    if (!channel.send(message)) return delivered;
    tiles_.reset();
    delivered = true;
  }
  clear();
  return delivered;
}

void ScreenDelivery::keep(core::ByteView message) {
  ++merged_;
  if (core::starts_with_tag(message, core::tags::kFullFrame)) {
    // A truncated picture is dropped by the page; it supersedes nothing.
    if (!whole_full_frame(message)) return;
    const std::size_t merged = merged_;
    clear();
    merged_ = merged;
    full_.emplace(message.begin(), message.end());
    kept_bytes_ = message.size();
  } else {
    keep_tiles(message);
  }
}

void ScreenDelivery::keep_tiles(core::ByteView message) {
  core::ByteReader r(message);
  r.tag(core::tags::kTileFrame);
  const std::uint16_t width = r.u16();
  const std::uint16_t height = r.u16();
  const std::uint16_t tile_size = r.u16();
  const std::uint16_t count = r.u16();
  const std::uint64_t capture_time = r.u64();
  if (!r.ok()) return;

  // The page clears its picture when the size changes, so what was kept for another size
  // is no longer seen; tiles of another grid cannot be merged with these.
  const auto full = full_ ? sc::peek_frame_header(*full_) : sc::FrameHeader{};
  const bool full_other_size = full_ && (full.width != width || full.height != height);
  const bool tiles_other_grid = tiles_ && (tiles_->width != width || tiles_->height != height ||
                                           tiles_->tile_size != tile_size);
  const bool over_limits = kept_bytes_ + message.size() > kKeptByteLimit ||
                           (tiles_ && tiles_->tiles.size() + count > kKeptTileLimit);
  if (full_other_size || tiles_other_grid || over_limits) {
    const std::size_t merged = merged_;
    if (full_other_size || over_limits) clear();
    tiles_.reset();
    kept_bytes_ = full_ ? full_->size() : 0;
    merged_ = merged;
  }
  if (!tiles_) tiles_.emplace(TileSet{width, height, tile_size, capture_time, {}});
  tiles_->capture_time = capture_time;

  // Entries are read up to the first one that does not fit, as the page reads them.
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t col = r.u16();
    const std::uint16_t row = r.u16();
    const auto jpeg = r.bytes(r.u32());
    if (!r.ok()) break;
    if (tile_size == 0 || std::uint64_t{col} * tile_size >= width ||
        std::uint64_t{row} * tile_size >= height)
      continue;
    auto& kept = tiles_->tiles[{row, col}];
    kept_bytes_ = kept_bytes_ - kept.size() + jpeg.size();
    kept.assign(jpeg.begin(), jpeg.end());
  }
}

void ScreenDelivery::clear() {
  full_.reset();
  tiles_.reset();
  kept_bytes_ = 0;
  merged_ = 0;
}

}  // namespace hv::desktop
