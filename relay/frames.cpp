/*
 * Builds and parses the byte forms of relay frames and hellos, and the length prefix that goes
 * before a frame on a TCP stream. Encoders that can fail check sizes before narrowing them to the
 * wire's field widths, and return an error instead of a partial frame. Decoding starts at
 * decode_relay_frame, which picks a decoder by tag; data frames then pass through
 * check_data_frame, so the copying and the non-copying reader accept the same input.
 */
#include "relay/frames.hpp"

#include "core/message_tags.hpp"
#include "core/utf8.hpp"

namespace hv::relay {
namespace {

using core::as_text;
using core::ByteReader;
using core::ByteWriter;
using core::starts_with_tag;
namespace tags = core::tags;

// Keeps the casts to Role sound: only 1 and 2 have enumerators.
bool valid_role(std::uint8_t b) { return b == 1 || b == 2; }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_data_header(ByteWriter& w, Role from, std::uint64_t seq, std::uint32_t length) {
  w.tag(tags::kRelayData).u8(static_cast<std::uint8_t>(from)).u64(seq).u32(length);
}

// The fields after a data frame's tag.
std::expected<DataHeader, FrameError> read_data_header(ByteReader& r) {
  const std::uint8_t from = r.u8();
  const std::uint64_t seq = r.u64();
  const std::uint32_t length = r.u32();
  // One check covers all three reads, and it comes first: values from a short header are not
  // judged, so a cut frame is Truncated rather than Invalid or TooBig.
  if (!r.ok()) return std::unexpected(FrameError::Truncated);
  if (!valid_role(from)) return std::unexpected(FrameError::Invalid);
  if (length > kMaxPayload) return std::unexpected(FrameError::TooBig);
  return DataHeader{static_cast<Role>(from), seq, length};
}

std::expected<RelayFrame, FrameError> decode_ack(ByteView b) {
  ByteReader r(b);
  r.tag(tags::kRelayAck);
  const std::uint8_t status = r.u8();
  if (!r.ok()) return std::unexpected(FrameError::Truncated);
  // The bound is one past Busy (4) and must move when AckStatus gains a value.
  if (status >= 5) return std::unexpected(FrameError::Invalid);
  return Ack{static_cast<AckStatus>(status)};
}

std::expected<RelayFrame, FrameError> decode_data(ByteView b) {
  // Header and payload length are proven here, so the subspan below stays inside the input; bytes
  // after the payload are left out of the copy.
  auto h = check_data_frame(b);
  if (!h) return std::unexpected(h.error());
  const ByteView payload = b.subspan(kDataHeader, h->length);
  return Data{h->from, h->seq, Bytes(payload.begin(), payload.end())};
}

// Validity is checked field by field as it is read: a bad role or session id is Invalid
// even when the frame is also cut short further on.
std::expected<RelayFrame, FrameError> decode_join(ByteView b) {
  ByteReader r(b);
  r.tag(tags::kRelayJoin);
  const std::uint8_t role = r.u8();
  if (!valid_role(role)) return std::unexpected(FrameError::Invalid);
  // The inner u8() reads the length byte, then bytes() takes that many; the view is copied into a
  // string only when Join is built.
  const std::string_view id = as_text(r.bytes(r.u8()));
  const std::uint8_t ticket_size = r.u8();
  // Comes after the ticket's length byte, so a frame that ends right behind the session id is
  // Truncated before the id's UTF-8 is looked at.
  if (!r.ok()) return std::unexpected(FrameError::Truncated);
  if (!core::utf8_valid(id)) return std::unexpected(FrameError::Invalid);
  const std::string_view ticket = as_text(r.bytes(ticket_size));
  if (!r.ok()) return std::unexpected(FrameError::Truncated);
  if (!core::utf8_valid(ticket)) return std::unexpected(FrameError::Invalid);
  return Join{static_cast<Role>(role), std::string(id), std::string(ticket)};
}

}  // namespace

Bytes encode_data_header(Role from, std::uint64_t seq, std::uint32_t length, Bytes storage) {
  storage.reserve(kDataHeader);
  ByteWriter w(std::move(storage));
  write_data_header(w, from, seq, length);
  return w.take();
}

std::expected<Bytes, FrameError> encode_prefixed_data_header(Role from, std::uint64_t seq,
                                                             std::size_t payload_size,
                                                             Bytes storage) {
  // Compared as size_t, before the casts below could cut a huge size down to a small one.
  if (payload_size > kMaxPayload) return std::unexpected(FrameError::TooBig);
  storage.reserve(4 + kDataHeader);
  ByteWriter w(std::move(storage));
  // The prefix counts the header but not itself: a 100-byte payload gives 117 here and 100 in the
  // header's length field, with 21 bytes written in all.
  w.u32(static_cast<std::uint32_t>(kDataHeader + payload_size));
  write_data_header(w, from, seq, static_cast<std::uint32_t>(payload_size));
  return w.take();
}

std::expected<DataHeader, FrameError> decode_data_header(ByteView b) {
  // Five bytes hold the tag and one more; a tagged input of 5 to 16 bytes gets past here and is
  // Truncated by read_data_header.
  if (b.size() < 5) return std::unexpected(FrameError::Truncated);
  ByteReader r(b);
  if (!r.tag(tags::kRelayData)) return std::unexpected(FrameError::Invalid);
  return read_data_header(r);
}

std::expected<DataHeader, FrameError> check_data_frame(ByteView frame) {
  if (frame.size() < 5) return std::unexpected(FrameError::Truncated);
  ByteReader r(frame);
  if (!r.tag(tags::kRelayData)) return std::unexpected(FrameError::Invalid);
  auto h = read_data_header(r);
  if (!h) return h;
  // Steps over the payload without copying it, so that ok() tells whether it is all there. With
  // length 10, a 26-byte frame is Truncated, while 30 bytes pass with 3 left over.
  r.bytes(h->length);
  if (!r.ok()) return std::unexpected(FrameError::Truncated);
  return h;
}

std::expected<Bytes, FrameError> encode_data_frame(Role from, std::uint64_t seq, ByteView payload,
                                                   Bytes storage) {
  if (payload.size() > kMaxPayload) return std::unexpected(FrameError::TooBig);
  storage.reserve(kDataHeader + payload.size());
  ByteWriter w(std::move(storage));
  write_data_header(w, from, seq, static_cast<std::uint32_t>(payload.size()));
  return w.bytes(payload).take();
}

std::expected<Bytes, FrameError> encode_join_frame(Role role, std::string_view session_id,
                                                   std::string_view ticket) {
  // Both limits, 64 and 200, fit in one byte, so the size casts below lose nothing.
  if (session_id.empty() || session_id.size() > kMaxSessionId || ticket.size() > kMaxTicket)
    return std::unexpected(FrameError::Invalid);
  // Seven bytes are fixed: the 4-byte tag, the role and two length bytes.
  return ByteWriter(7 + session_id.size() + ticket.size())
      .tag(tags::kRelayJoin)
      .u8(static_cast<std::uint8_t>(role))
      .u8(static_cast<std::uint8_t>(session_id.size()))
      .text(session_id)
      .u8(static_cast<std::uint8_t>(ticket.size()))
      .text(ticket)
      .take();
}

Bytes encode_ack_frame(AckStatus status) {
  return ByteWriter(5).tag(tags::kRelayAck).u8(static_cast<std::uint8_t>(status)).take();
}

std::expected<RelayFrame, FrameError> decode_relay_frame(ByteView b) {
  // An ack is exactly this short, 4 tag bytes and a status; the minimum also gives decode_join its
  // role byte.
  if (b.size() < 5) return std::unexpected(FrameError::Truncated);
  if (starts_with_tag(b, tags::kRelayAck)) return decode_ack(b);
  if (starts_with_tag(b, tags::kRelayData)) return decode_data(b);
  if (starts_with_tag(b, tags::kRelayJoin)) return decode_join(b);
  return std::unexpected(FrameError::Invalid);
}

std::string_view role_name(Role r) { return r == Role::Client ? "Client" : "Viewer"; }

std::string_view ack_status_name(AckStatus s) {
  switch (s) {
    case AckStatus::Ok:
      return "Ok";
    case AckStatus::Full:
      return "Full";
    case AckStatus::BadTicket:
      return "BadTicket";
    case AckStatus::Limit:
      return "Limit";
    case AckStatus::Busy:
      return "Busy";
  }
  return "?";
}

std::string render_frame(const RelayFrame& frame) {
  if (auto* a = std::get_if<Ack>(&frame))
    return "Ack(" + std::string(ack_status_name(a->status)) + ")";
  if (auto* d = std::get_if<Data>(&frame)) {
    std::string out = "Data { from: " + std::string(role_name(d->from)) +
                      ", seq: " + std::to_string(d->seq) + ", payload: [";
    for (std::size_t i = 0; i < d->payload.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(d->payload[i]);
    }
    return out + "] }";
  }
  const auto& j = std::get<Join>(frame);
  return "Join { role: " + std::string(role_name(j.role)) +
         ", session_id: " + quoted(j.session_id) + ", ticket: " + quoted(j.ticket) + " }";
}

std::expected<Bytes, FrameError> encode_hello(Role role, std::string_view session_id) {
  if (session_id.empty() || session_id.size() > kMaxSessionId)
    return std::unexpected(FrameError::Invalid);
  return ByteWriter(6 + session_id.size())
      .tag(tags::kDirectHello)
      .u8(static_cast<std::uint8_t>(role))
      .u8(static_cast<std::uint8_t>(session_id.size()))
      .text(session_id)
      .take();
}

std::expected<Hello, FrameError> decode_hello(ByteView b) {
  // Tag, role and id length make six bytes, so past this point only the id itself can be cut
  // short.
  if (b.size() < 6) return std::unexpected(FrameError::Invalid);
  ByteReader r(b);
  if (!r.tag(tags::kDirectHello)) return std::unexpected(FrameError::Invalid);
  Hello out;
  out.role = r.u8();
  out.session_id = as_text(r.bytes(r.u8()));
  if (!r.ok()) return std::unexpected(FrameError::Truncated);
  return out;
}

std::expected<Bytes, FrameError> encode_length_prefix(std::size_t frame_size, Bytes storage) {
  if (frame_size > kMaxFrame) return std::unexpected(FrameError::TooBig);
  storage.reserve(4);
  return ByteWriter(std::move(storage)).u32(static_cast<std::uint32_t>(frame_size)).take();
}

std::expected<Bytes, FrameError> length_prefixed(ByteView frame) {
  auto out = encode_length_prefix(frame.size());
  if (out) out->insert(out->end(), frame.begin(), frame.end());
  return out;
}

std::expected<std::size_t, FrameError> decode_length_prefix(std::span<const std::uint8_t, 4> p) {
  const std::uint32_t len = ByteReader(p).u32();
  // Bounds what a reader allocates on the strength of four received bytes.
  if (len == 0 || len > kMaxFrame) return std::unexpected(FrameError::TooBig);
  return len;
}

}  // namespace hv::relay
