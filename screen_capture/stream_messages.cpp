#include "screen_capture/stream_messages.hpp"

#include <cstring>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/text_frame.hpp"
#include "screen_capture/byte_order.hpp"

namespace hv::screen_capture {

using core::encode_text_frame;
using core::text_frame_body;
using detail::get_be;
using detail::put_be;
using detail::starts_with_magic;

namespace {

void put_magic(std::uint8_t* out, const char (&magic)[5]) { std::memcpy(out, magic, 4); }

Bytes fixed_message(const char (&magic)[5], std::initializer_list<std::uint64_t> words) {
  Bytes out(4 + 8 * words.size());
  put_magic(out.data(), magic);
  std::size_t at = 4;
  for (std::uint64_t w : words) {
    put_be(out.data() + at, w, 8);
    at += 8;
  }
  return out;
}

}  // namespace

std::uint64_t unix_time_ms() { return core::system_clock().unix_ms(); }

Bytes encode_full_frame(std::uint32_t width, std::uint32_t height, ByteView jpeg,
                        std::uint8_t quality, std::uint64_t capture_time) {
  Bytes out(kFullFrameHeadSize + jpeg.size());
  std::uint8_t* p = out.data();
  put_magic(p, "HVF2");
  put_be(p + 4, width & 0xFFFFu, 2);
  put_be(p + 6, height & 0xFFFFu, 2);
  p[8] = 0;
  p[9] = quality;
  put_be(p + 10, capture_time, 8);
  put_be(p + 18, jpeg.size() & 0xFFFFFFFFu, 4);
  if (!jpeg.empty()) std::memcpy(p + kFullFrameHeadSize, jpeg.data(), jpeg.size());
  return out;
}

Bytes encode_tile_frame(std::uint32_t width, std::uint32_t height, std::uint16_t tile_size,
                        std::span<const EncodedTile> tiles, std::uint64_t capture_time) {
  std::size_t total = kTileFrameHeadSize;
  for (const auto& t : tiles) total += kTileEntryHeadSize + t.jpeg.size();
  Bytes out(total);
  std::uint8_t* p = out.data();
  put_magic(p, "HVT2");
  put_be(p + 4, width & 0xFFFFu, 2);
  put_be(p + 6, height & 0xFFFFu, 2);
  put_be(p + 8, tile_size, 2);
  put_be(p + 10, tiles.size() & 0xFFFFu, 2);
  put_be(p + 12, capture_time, 8);
  std::size_t at = kTileFrameHeadSize;
  for (const auto& t : tiles) {
    put_be(p + at, t.col, 2);
    put_be(p + at + 2, t.row, 2);
    put_be(p + at + 4, t.jpeg.size() & 0xFFFFFFFFu, 4);
    at += kTileEntryHeadSize;
    if (!t.jpeg.empty()) std::memcpy(p + at, t.jpeg.data(), t.jpeg.size());
    at += t.jpeg.size();
  }
  return out;
}

FrameHeader peek_frame_header(ByteView m) {
  FrameHeader h;
  if (m.size() >= kFullFrameHeadSize && starts_with_magic(m, "HVF2")) {
    h.kind = FrameKind::FullFrame;
    h.quality = m[9];
    h.capture_time = get_be(m.data() + 10, 8);
  } else if (m.size() >= kTileFrameHeadSize && starts_with_magic(m, "HVT2")) {
    h.kind = FrameKind::TileFrame;
    h.capture_time = get_be(m.data() + 12, 8);
  } else {
    return h;
  }
  h.width = static_cast<std::uint16_t>(get_be(m.data() + 4, 2));
  h.height = static_cast<std::uint16_t>(get_be(m.data() + 6, 2));
  return h;
}

Bytes encode_ping(std::uint64_t ping_time) { return fixed_message("HVPG", {ping_time}); }

std::optional<std::uint64_t> parse_ping(ByteView m) {
  if (m.size() != 12 || !starts_with_magic(m, "HVPG")) return std::nullopt;
  return get_be(m.data() + 4, 8);
}

Bytes encode_pong(std::uint64_t ping_time, std::uint64_t host_time) {
  return fixed_message("HVPG", {ping_time, host_time});
}

std::optional<PingFrame> decode_ping_frame(ByteView m) {
  if (!starts_with_magic(m, "HVPG")) return std::nullopt;
  if (m.size() == 20)
    return PingFrame{PingKind::Pong, get_be(m.data() + 4, 8), get_be(m.data() + 12, 8)};
  if (m.size() == 12) return PingFrame{PingKind::Ping, get_be(m.data() + 4, 8), 0};
  return std::nullopt;
}

Bytes encode_ack(std::uint64_t seq) { return fixed_message("HVAK", {seq}); }

std::optional<std::uint64_t> parse_ack(ByteView m) {
  if (m.size() != 12 || !starts_with_magic(m, "HVAK")) return std::nullopt;
  return get_be(m.data() + 4, 8);
}

Bytes encode_bye() { return Bytes{'H', 'V', 'B', 'Y'}; }

bool is_bye(ByteView m) { return m.size() == 4 && starts_with_magic(m, "HVBY"); }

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
  return encode_text_frame("HVFB", stream_feedback_to_json(feedback));
}

std::expected<StreamFeedback, std::string> decode_feedback_frame(ByteView m) {
  auto body = text_frame_body(m, "HVFB");
  if (!body) return std::unexpected("not a feedback message");
  return parse_stream_feedback(*body);
}

// ---- HVS1

Bytes encode_capture_settings_frame(const CaptureSettings& settings) {
  return encode_text_frame("HVS1", capture_settings_to_json(settings));
}

std::expected<CaptureSettings, std::string> decode_capture_settings_frame(ByteView m) {
  auto body = text_frame_body(m, "HVS1");
  if (!body) return std::unexpected("not a capture-settings message");
  auto settings = parse_capture_settings(*body);
  if (!settings) return std::unexpected(settings.error().text);
  return std::move(*settings);
}

}  // namespace hv::screen_capture
