/*
 * Builds and reads the binary messages of the screen stream: pictures, pings, acknowledgements,
 * the bye, and two kinds that carry JSON text behind a tag. Each reader takes the fields in the
 * order its writer put them. The binary readers check the ByteReader after a group of reads
 * instead of after each one, so a wrong tag or a short message shows up there. No state is kept
 * between calls.
 */
#include "screen_capture/stream_messages.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/message_tags.hpp"
#include "core/text_frame.hpp"

namespace hv::screen_capture {

using core::ByteReader;
using core::ByteWriter;
using core::encode_text_frame;
using core::text_frame_body;
namespace tags = core::tags;

namespace {

// The tag, then each word as a u64.
Bytes fixed_message(core::MessageTag tag, std::initializer_list<std::uint64_t> words) {
  // Four bytes of tag and eight per word: a bye is 4 bytes, a ping or an ack 12, a pong 20.
  ByteWriter w(4 + 8 * words.size());
  w.tag(tag);
  for (std::uint64_t word : words) w.u64(word);
  return w.take();
}

// The u64 after `tag` in a message of exactly those twelve bytes.
std::optional<std::uint64_t> single_word(ByteView m, core::MessageTag tag) {
  ByteReader r(m);
  r.tag(tag);
  const std::uint64_t word = r.u64();
  // This is the one check for a wrong tag, a missing byte and a surplus byte, so a 20-byte pong
  // gives nothing in parse_ping.
  if (!r.at_end()) return std::nullopt;
  return word;
}

}  // namespace

std::uint64_t unix_time_ms() { return core::system_clock().unix_ms(); }

Bytes encode_full_frame(std::uint32_t width, std::uint32_t height, ByteView jpeg,
                        std::uint8_t quality, std::uint64_t capture_time) {
  // The sides go out as 16 bits and must not pass 65535: 65536 would be written as 0. The zero
  // byte ahead of the quality has to stay, as peek_frame_header skips one there.
  return ByteWriter(kFullFrameHeadSize + jpeg.size())
      .tag(tags::kFullFrame)
      .u16(static_cast<std::uint16_t>(width))
      .u16(static_cast<std::uint16_t>(height))
      .u8(0)
      .u8(quality)
      .u64(capture_time)
      .u32(static_cast<std::uint32_t>(jpeg.size()))
      .bytes(jpeg)
      .take();
}

Bytes encode_tile_frame(std::uint32_t width, std::uint32_t height, std::uint16_t tile_size,
                        std::span<const EncodedTile> tiles, std::uint64_t capture_time) {
  // The whole length is summed first to size the writer. A tile with a 100-byte picture adds 108:
  // column and row at 2 bytes each, the length at 4, then the picture.
  std::size_t total = kTileFrameHeadSize;
  for (const auto& t : tiles) total += kTileEntryHeadSize + t.jpeg.size();
  ByteWriter w(total);
  w.tag(tags::kTileFrame)
      .u16(static_cast<std::uint16_t>(width))
      .u16(static_cast<std::uint16_t>(height))
      .u16(tile_size)
      .u16(static_cast<std::uint16_t>(tiles.size()))
      .u64(capture_time);
  for (const auto& t : tiles) {
    // The length ahead of each picture tells a reader where the next tile starts.
    w.u16(t.col).u16(t.row).u32(static_cast<std::uint32_t>(t.jpeg.size())).bytes(t.jpeg);
  }
  return w.take();
}

FrameHeader peek_frame_header(ByteView m) {
  FrameHeader h;
  ByteReader r(m);
  if (core::starts_with_tag(m, tags::kFullFrame)) {
    r.tag(tags::kFullFrame);
    h.width = r.u16();
    h.height = r.u16();
    r.u8();
    h.quality = r.u8();
    h.capture_time = r.u64();
    // Read although unused, so that a head cut off inside this field fails the check below.
    r.u32();  // the picture's length, not checked here
    h.kind = FrameKind::FullFrame;
  } else if (core::starts_with_tag(m, tags::kTileFrame)) {
    r.tag(tags::kTileFrame);
    h.width = r.u16();
    h.height = r.u16();
    r.u16();  // tile size
    r.u16();  // tile count
    // Tile frames carry no quality, so that field keeps its default.
    h.capture_time = r.u64();
    h.kind = FrameKind::TileFrame;
  }
  // Asks for ok and not at_end, since the picture data still follows. The kind is already set when
  // a read fails, hence the fresh default header instead of h.
  if (!r.ok() || h.kind == FrameKind::NotScreenFrame) return {};
  return h;
}

Bytes encode_ping(std::uint64_t ping_time) { return fixed_message(tags::kPing, {ping_time}); }

std::optional<std::uint64_t> parse_ping(ByteView m) { return single_word(m, tags::kPing); }

Bytes encode_pong(std::uint64_t ping_time, std::uint64_t host_time) {
  // A pong shares the ping's tag; only the second word tells them apart.
  return fixed_message(tags::kPing, {ping_time, host_time});
}

std::optional<PingFrame> decode_ping_frame(ByteView m) {
  ByteReader r(m);
  r.tag(tags::kPing);
  const std::uint64_t ping_time = r.u64();
  // Must be asked before the second read: 12 bytes end here as a ping, 20 end after the next word
  // as a pong, and 16 match neither.
  if (r.at_end()) return PingFrame{PingKind::Ping, ping_time, 0};
  const std::uint64_t host_time = r.u64();
  if (r.at_end()) return PingFrame{PingKind::Pong, ping_time, host_time};
  return std::nullopt;
}

Bytes encode_ack(std::uint64_t seq) { return fixed_message(tags::kStreamAck, {seq}); }

std::optional<std::uint64_t> parse_ack(ByteView m) { return single_word(m, tags::kStreamAck); }

Bytes encode_bye() { return fixed_message(tags::kBye, {}); }

bool is_bye(ByteView m) {
  ByteReader r(m);
  r.tag(tags::kBye);
  return r.at_end();
}

// ---- HVFB

std::string stream_feedback_to_json(const StreamFeedback& f) {
  using core::JsonValue;
  auto v = JsonValue::object()
               .set("lastSeq", JsonValue::number(f.last_seq))
               .set("latencyMs", JsonValue::number(f.latency_ms))
               .set("viewerFps", JsonValue::number(f.viewer_fps))
               .set("backlog", JsonValue::number(f.backlog))
               .set("decodeMs", JsonValue::number(f.decode_ms));
  return core::write_json(v);
}

namespace {

core::JsonResult<void> read_feedback(const core::JsonValue& v, StreamFeedback& out) {
  // Fills out directly, so the caller returns it only after this succeeds.
  return core::ObjectReader(v, "struct StreamFeedback", 5)
      .required("lastSeq", out.last_seq)
      .required("latencyMs", out.latency_ms)
      .required("viewerFps", out.viewer_fps)
      .required("backlog", out.backlog)
      .required("decodeMs", out.decode_ms)
      .finish();
}

}  // namespace

std::expected<StreamFeedback, std::string> parse_stream_feedback(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v) return std::unexpected(v.error().text);
  StreamFeedback out;
  if (auto r = read_feedback(*v, out); !r) return std::unexpected(r.error().text);
  return out;
}

Bytes encode_feedback_frame(const StreamFeedback& feedback) {
  return encode_text_frame(tags::kFeedback, stream_feedback_to_json(feedback));
}

std::expected<StreamFeedback, std::string> decode_feedback_frame(ByteView m) {
  auto body = text_frame_body(m, tags::kFeedback);
  if (!body) return std::unexpected("not a feedback message");
  return parse_stream_feedback(*body);
}

// ---- HVS1

Bytes encode_capture_settings_frame(const CaptureSettings& settings) {
  return encode_text_frame(tags::kCaptureSettings, capture_settings_to_json(settings));
}

std::expected<CaptureSettings, std::string> decode_capture_settings_frame(ByteView m) {
  auto body = text_frame_body(m, tags::kCaptureSettings);
  if (!body) return std::unexpected("not a capture-settings message");
  auto settings = parse_capture_settings(*body);
  if (!settings) return std::unexpected(settings.error().text);
  // The dereferenced result is an lvalue, so without the move the settings would be copied.
  return std::move(*settings);
}

}  // namespace hv::screen_capture
