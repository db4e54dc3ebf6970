#include "relay/frames.hpp"

#include <cstring>

#include "core/utf8.hpp"

namespace hv::relay {
namespace {

constexpr std::uint8_t kJoinMagic[4] = {'R', 'R', 'J', '1'};
constexpr std::uint8_t kDataMagic[4] = {'R', 'R', 'D', '1'};
constexpr std::uint8_t kAckMagic[4] = {'R', 'R', 'A', '1'};
constexpr std::uint8_t kHelloMagic[4] = {'R', 'P', 'H', '1'};

bool has_magic(std::span<const std::uint8_t> b, const std::uint8_t (&magic)[4]) {
  return b.size() >= 4 && std::memcmp(b.data(), magic, 4) == 0;
}

void put_be(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* in, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}

bool valid_role(std::uint8_t b) { return b == 1 || b == 2; }

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::array<std::uint8_t, kDataHeader> encode_data_header(Role from, std::uint64_t seq,
                                                         std::uint32_t length) {
  std::array<std::uint8_t, kDataHeader> h{};
  std::memcpy(h.data(), kDataMagic, 4);
  h[4] = static_cast<std::uint8_t>(from);
  put_be(h.data() + 5, seq, 8);
  put_be(h.data() + 13, length, 4);
  return h;
}

std::expected<DataHeader, FrameError> decode_data_header(std::span<const std::uint8_t> b) {
  if (b.size() < 5) return std::unexpected(FrameError::Truncated);
  if (!has_magic(b, kDataMagic)) return std::unexpected(FrameError::Invalid);
  if (b.size() < kDataHeader) return std::unexpected(FrameError::Truncated);
  if (!valid_role(b[4])) return std::unexpected(FrameError::Invalid);
  const std::uint64_t len = get_be(b.data() + 13, 4);
  if (len > kMaxPayload) return std::unexpected(FrameError::TooBig);
  return DataHeader{static_cast<Role>(b[4]), get_be(b.data() + 5, 8),
                    static_cast<std::uint32_t>(len)};
}

std::expected<Bytes, FrameError> encode_data_frame(Role from, std::uint64_t seq,
                                                   std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return std::unexpected(FrameError::TooBig);
  Bytes out(kDataHeader + payload.size());
  const auto header = encode_data_header(from, seq, static_cast<std::uint32_t>(payload.size()));
  std::memcpy(out.data(), header.data(), kDataHeader);
  if (!payload.empty()) std::memcpy(out.data() + kDataHeader, payload.data(), payload.size());
  return out;
}

std::expected<Bytes, FrameError> encode_join_frame(Role role, std::string_view session_id,
                                                   std::string_view ticket) {
  if (session_id.empty() || session_id.size() > kMaxSessionId || ticket.size() > kMaxTicket)
    return std::unexpected(FrameError::Invalid);
  Bytes out;
  out.reserve(7 + session_id.size() + ticket.size());
  out.insert(out.end(), std::begin(kJoinMagic), std::end(kJoinMagic));
  out.push_back(static_cast<std::uint8_t>(role));
  out.push_back(static_cast<std::uint8_t>(session_id.size()));
  out.insert(out.end(), session_id.begin(), session_id.end());
  out.push_back(static_cast<std::uint8_t>(ticket.size()));
  out.insert(out.end(), ticket.begin(), ticket.end());
  return out;
}

Bytes encode_ack_frame(AckStatus status) {
  Bytes out(std::begin(kAckMagic), std::end(kAckMagic));
  out.push_back(static_cast<std::uint8_t>(status));
  return out;
}

std::expected<RelayFrame, FrameError> decode_relay_frame(std::span<const std::uint8_t> b) {
  if (b.size() < 5) return std::unexpected(FrameError::Truncated);
  if (has_magic(b, kAckMagic)) {
    if (b[4] >= 5) return std::unexpected(FrameError::Invalid);
    return Ack{static_cast<AckStatus>(b[4])};
  }
  if (has_magic(b, kDataMagic)) {
    auto h = decode_data_header(b);
    if (!h) return std::unexpected(h.error());
    if (b.size() < kDataHeader + h->length) return std::unexpected(FrameError::Truncated);
    const auto payload = b.subspan(kDataHeader, h->length);
    return Data{h->from, h->seq, Bytes(payload.begin(), payload.end())};
  }
  if (has_magic(b, kJoinMagic)) {
    if (!valid_role(b[4])) return std::unexpected(FrameError::Invalid);
    if (b.size() == 5) return std::unexpected(FrameError::Truncated);
    const std::size_t n = b[5];
    if (b.size() < 7 + n) return std::unexpected(FrameError::Truncated);
    const std::string_view id = as_text(b.subspan(6, n));
    if (!core::utf8_valid(id)) return std::unexpected(FrameError::Invalid);
    const std::size_t t = b[6 + n];
    if (b.size() < 7 + n + t) return std::unexpected(FrameError::Truncated);
    const std::string_view ticket = as_text(b.subspan(7 + n, t));
    if (!core::utf8_valid(ticket)) return std::unexpected(FrameError::Invalid);
    return Join{static_cast<Role>(b[4]), std::string(id), std::string(ticket)};
  }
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
  Bytes out(std::begin(kHelloMagic), std::end(kHelloMagic));
  out.push_back(static_cast<std::uint8_t>(role));
  out.push_back(static_cast<std::uint8_t>(session_id.size()));
  out.insert(out.end(), session_id.begin(), session_id.end());
  return out;
}

std::expected<Hello, FrameError> decode_hello(std::span<const std::uint8_t> b) {
  if (b.size() < 6 || !has_magic(b, kHelloMagic)) return std::unexpected(FrameError::Invalid);
  const std::size_t n = b[5];
  if (b.size() < 6 + n) return std::unexpected(FrameError::Truncated);
  return Hello{b[4], std::string(as_text(b.subspan(6, n)))};
}

std::expected<Bytes, FrameError> length_prefixed(std::span<const std::uint8_t> frame) {
  if (frame.size() > kMaxStreamFrame) return std::unexpected(FrameError::TooBig);
  Bytes out(4 + frame.size());
  put_be(out.data(), frame.size(), 4);
  if (!frame.empty()) std::memcpy(out.data() + 4, frame.data(), frame.size());
  return out;
}

std::expected<std::size_t, FrameError> decode_length_prefix(std::span<const std::uint8_t, 4> p) {
  const std::uint64_t len = get_be(p.data(), 4);
  if (len == 0 || len > kMaxStreamFrame) return std::unexpected(FrameError::TooBig);
  return static_cast<std::size_t>(len);
}

}  // namespace hv::relay
