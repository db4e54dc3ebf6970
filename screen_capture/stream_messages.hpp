#pragma once
// Binary and JSON session link messages of the screen stream:
//   HVF2 whole picture, HVT2 changed tiles, HVPG ping and pong, HVAK acknowledgement,
//   HVFB feedback, HVS1 capture settings, HVBY bye.
// Integers are unsigned big-endian; times are Unix milliseconds.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "screen_capture/capture_settings.hpp"
#include "screen_capture/frame.hpp"

namespace hv::screen_capture {

using core::Bytes;
using core::ByteView;

inline constexpr std::size_t kFullFrameHeadSize = 22;
inline constexpr std::size_t kTileFrameHeadSize = 20;
inline constexpr std::size_t kTileEntryHeadSize = 8;

// Milliseconds since 1970 by the wall clock, 0 before 1970.
std::uint64_t unix_time_ms();

// HVF2: width and height are written as their low 16 bits, the length as its low 32.
Bytes encode_full_frame(std::uint32_t width, std::uint32_t height, ByteView jpeg,
                        std::uint8_t quality, std::uint64_t capture_time);

// HVT2 with the tiles in the given order; K is the low 16 bits of the count.
Bytes encode_tile_frame(std::uint32_t width, std::uint32_t height, std::uint16_t tile_size,
                        std::span<const EncodedTile> tiles, std::uint64_t capture_time);

enum class FrameKind : std::uint8_t { NotScreenFrame, TileFrame, FullFrame };

struct FrameHeader {
  std::uint64_t capture_time = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t quality = 0;  // 0 for a tile frame
  FrameKind kind = FrameKind::NotScreenFrame;
  bool operator==(const FrameHeader&) const = default;
};

// Reads only the head; the pictures' lengths are not checked.
FrameHeader peek_frame_header(ByteView message);

// ---- HVPG
Bytes encode_ping(std::uint64_t ping_time);
// Exactly 12 bytes starting "HVPG".
std::optional<std::uint64_t> parse_ping(ByteView message);
Bytes encode_pong(std::uint64_t ping_time, std::uint64_t host_time);

enum class PingKind : std::uint8_t { Ping, Pong };
struct PingFrame {
  PingKind kind = PingKind::Ping;
  std::uint64_t ping_time = 0;
  std::uint64_t host_time = 0;  // pong only
  bool operator==(const PingFrame&) const = default;
};
// A 20-byte pong or a 12-byte ping, both "HVPG"; nothing otherwise.
std::optional<PingFrame> decode_ping_frame(ByteView message);

// ---- HVAK
Bytes encode_ack(std::uint64_t seq);
// Exactly 12 bytes starting "HVAK".
std::optional<std::uint64_t> parse_ack(ByteView message);

// ---- HVBY: exactly the four bytes; a longer message is something else.
Bytes encode_bye();
bool is_bye(ByteView message);

// ---- HVFB
struct StreamFeedback {
  std::uint64_t last_seq = 0;    // lastSeq
  std::uint32_t latency_ms = 0;  // latencyMs
  std::uint32_t viewer_fps = 0;  // viewerFps
  std::uint32_t backlog = 0;     // backlog
  std::uint32_t decode_ms = 0;   // decodeMs
  bool operator==(const StreamFeedback&) const = default;
};

// Compact JSON, keys in the order lastSeq, latencyMs, viewerFps, backlog, decodeMs.
std::string stream_feedback_to_json(const StreamFeedback& feedback);
// One object (all five keys required, unknown keys ignored) or the array of the five
// values; only JSON white space may follow.
std::expected<StreamFeedback, std::string> parse_stream_feedback(std::string_view text);

Bytes encode_feedback_frame(const StreamFeedback& feedback);
// "HVFB" and a valid body; the reader's text otherwise.
std::expected<StreamFeedback, std::string> decode_feedback_frame(ByteView message);

// ---- HVS1: the operator's capture settings as compact JSON (see capture_settings.hpp).
Bytes encode_capture_settings_frame(const CaptureSettings& settings);
// "HVS1" and a valid body; the reader's text otherwise.
std::expected<CaptureSettings, std::string> decode_capture_settings_frame(ByteView message);

}  // namespace hv::screen_capture
