#pragma once
// Hands the host's screen messages to the page's screen channel while keeping what waits
// for the page small: at most `kPageWaitLimit` messages the page has not yet taken. What
// cannot be handed over then is kept here, merged: the newest version of each tile, a full
// frame replacing everything kept before it. When the page takes messages again, all that
// is kept goes out as one delivery (the full frame, when one is kept, then one tile
// message), so the page never misses a tile and never plays a queue of old pictures.
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "core/bytes.hpp"

namespace hv::shell {
class BinaryChannel;
}

namespace hv::desktop {

class ScreenDelivery {
 public:
  // Messages the page may have waiting before further pictures are kept back.
  static constexpr std::size_t kPageWaitLimit = 2;
  // Kept tiles and bytes beyond which the oldest kept pictures are let go (only a host
  // sending far more than one screen of distinct tiles gets there).
  static constexpr std::size_t kKeptTileLimit = 0xffff;
  static constexpr std::size_t kKeptByteLimit = std::size_t{64} << 20;
  // The note that tells the page pictures are kept for it.
  static constexpr std::string_view kKeptNote = "kept";

  // One screen message (a full or tile frame) for the page: handed over now, merged into
  // what is kept, or, when the channel has closed, dropped with everything kept. Returns
  // whether a delivery reached the channel (a kept picture going out with it counts once).
  bool offer(shell::BinaryChannel& channel, core::ByteView message);
  // Hands over what is kept once the page has room for it; true when a delivery was made.
  bool flush(shell::BinaryChannel& channel);
  // Screen messages merged into what is kept and not yet handed over.
  std::size_t kept_messages() const { return merged_; }

 private:
  struct TileSet {
    std::uint16_t width = 0, height = 0, tile_size = 0;
    std::uint64_t capture_time = 0;
    // (row, column) → the newest JPEG for that tile; rows first, so the message reads
    // top to bottom.
    std::map<std::pair<std::uint16_t, std::uint16_t>, core::Bytes> tiles;
  };

  void keep(core::ByteView message);
  void keep_tiles(core::ByteView message);
  void clear();

  std::optional<core::Bytes> full_;  // the newest full frame kept
  std::optional<TileSet> tiles_;     // the tile messages that came after it, merged
  std::size_t kept_bytes_ = 0;
  std::size_t merged_ = 0;
};

}  // namespace hv::desktop
