#pragma once
// Relay frames (join, data, ack), the direct-link hello and the u32 length framing
// used on every TCP link.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.hpp"
#include "relay/errors.hpp"

namespace hv::relay {

using core::Bytes;
using core::ByteView;

// The side of a session on the relay wire.
enum class Role : std::uint8_t { Client = 1, Viewer = 2 };

enum class AckStatus : std::uint8_t { Ok = 0, Full = 1, BadTicket = 2, Limit = 3, Busy = 4 };

inline constexpr std::size_t kMaxPayload = 400000;
inline constexpr std::size_t kDataHeader = 17;
// Largest frame on any link, both ways: a length-prefixed frame on a TCP stream or one
// WebSocket message. One data frame of the largest payload plus slack for joins and hellos.
inline constexpr std::size_t kMaxFrame = 400064;
inline constexpr std::size_t kMaxSessionId = 64;
inline constexpr std::size_t kMaxTicket = 200;

struct Ack {
  AckStatus status = AckStatus::Ok;
  bool operator==(const Ack&) const = default;
};
struct Data {
  Role from = Role::Client;
  std::uint64_t seq = 0;
  Bytes payload;
  bool operator==(const Data&) const = default;
};
struct Join {
  Role role = Role::Client;
  std::string session_id;
  std::string ticket;
  bool operator==(const Join&) const = default;
};
using RelayFrame = std::variant<Ack, Data, Join>;

// `storage`, when given, is written over and its capacity reused (see ByteWriter).
std::expected<Bytes, FrameError> encode_data_frame(Role from, std::uint64_t seq, ByteView payload,
                                                   Bytes storage = {});
std::expected<Bytes, FrameError> encode_join_frame(Role role, std::string_view session_id,
                                                   std::string_view ticket);
Bytes encode_ack_frame(AckStatus status);
std::expected<RelayFrame, FrameError> decode_relay_frame(ByteView bytes);

// The fixed 17 bytes in front of a data frame's payload, for writers and readers that
// keep the payload where it is.
struct DataHeader {
  Role from = Role::Client;
  std::uint64_t seq = 0;
  std::uint32_t length = 0;
};
Bytes encode_data_header(Role from, std::uint64_t seq, std::uint32_t length, Bytes storage = {});
// What a TCP link writes in front of a payload of `payload_size` bytes: the frame's length
// prefix and the data header. TooBig above kMaxPayload.
std::expected<Bytes, FrameError> encode_prefixed_data_header(Role from, std::uint64_t seq,
                                                             std::size_t payload_size,
                                                             Bytes storage = {});
// Checks the tag, role and length limit; the payload itself is not looked at.
std::expected<DataHeader, FrameError> decode_data_header(ByteView bytes);
// A whole data frame: a valid header and all of its payload (bytes after it are allowed,
// as the decoder allows them). Nothing is copied.
std::expected<DataHeader, FrameError> check_data_frame(ByteView frame);

// Diagnostic rendering: `Ack(BadTicket)`, `Data { from: Client, seq: 2, payload: [1, 2] }`,
// `Join { role: Viewer, session_id: "s", ticket: "t" }`.
std::string render_frame(const RelayFrame& frame);
std::string_view role_name(Role r);
std::string_view ack_status_name(AckStatus s);

// The direct-link hello: tag, role byte (not examined), session id of 1..64 bytes.
struct Hello {
  std::uint8_t role = 0;
  std::string session_id;
};
std::expected<Bytes, FrameError> encode_hello(Role role, std::string_view session_id);
std::expected<Hello, FrameError> decode_hello(ByteView bytes);

// Length framing: u32 big-endian length (1..kMaxFrame), then the frame.
// The four length bytes in front of a frame of `frame_size` bytes; TooBig above the limit.
std::expected<Bytes, FrameError> encode_length_prefix(std::size_t frame_size, Bytes storage = {});
std::expected<Bytes, FrameError> length_prefixed(ByteView frame);
// Reads a length prefix; TooBig for 0 or above the limit.
std::expected<std::size_t, FrameError> decode_length_prefix(std::span<const std::uint8_t, 4> p);

}  // namespace hv::relay
