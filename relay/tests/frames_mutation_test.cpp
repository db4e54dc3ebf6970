// Decoders of peer and relay input, fed with mutated valid frames: they never read out of
// bounds (the sanitizer build checks), and whatever they accept re-encodes to the exact
// bytes they consumed.
#include <gtest/gtest.h>

#include <cstring>

#include "core/random.hpp"
#include "relay/candidates.hpp"
#include "relay/frames.hpp"

namespace hv::relay {
namespace {

Bytes mutate(const Bytes& in, core::SeededRandom& rng) {
  Bytes out = in;
  std::uint8_t r[8];
  rng.fill(r);
  const int rounds = 1 + r[0] % 4;
  for (int i = 0; i < rounds; ++i) {
    rng.fill(r);
    const std::size_t pos = out.empty() ? 0 : (r[1] | (r[2] << 8)) % out.size();
    switch (r[0] % 5) {
      case 0:  // flip a byte
        if (!out.empty()) out[pos] ^= static_cast<std::uint8_t>(1 + r[3] % 255);
        break;
      case 1:  // truncate
        out.resize(pos);
        break;
      case 2:  // insert bytes
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), r + 3, r + 3 + (r[4] % 5));
        break;
      case 3:  // set a length-like byte to an extreme
        if (!out.empty()) out[pos] = (r[3] & 1) ? 0xff : 0x00;
        break;
      case 4:  // grow at the end
        out.insert(out.end(), r[5] % 3 == 0 ? 300 : 2, r[6]);
        break;
    }
  }
  return out;
}

Bytes prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

void check_relay_frame(const Bytes& in) {
  auto f = decode_relay_frame(in);
  if (!f) return;
  if (auto* a = std::get_if<Ack>(&*f)) {
    EXPECT_EQ(encode_ack_frame(a->status), prefix(in, 5));
  } else if (auto* d = std::get_if<Data>(&*f)) {
    auto e = encode_data_frame(d->from, d->seq, d->payload);
    ASSERT_TRUE(e.has_value());
    ASSERT_LE(e->size(), in.size());
    EXPECT_EQ(*e, prefix(in, e->size()));
  } else {
    const auto& j = std::get<Join>(*f);
    Bytes e{'R',
            'R',
            'J',
            '1',
            static_cast<std::uint8_t>(j.role),
            static_cast<std::uint8_t>(j.session_id.size())};
    e.insert(e.end(), j.session_id.begin(), j.session_id.end());
    e.push_back(static_cast<std::uint8_t>(j.ticket.size()));
    e.insert(e.end(), j.ticket.begin(), j.ticket.end());
    ASSERT_LE(e.size(), in.size());
    EXPECT_EQ(e, prefix(in, e.size()));
  }
}

TEST(RelayFramesMutation, DecodersStayInBounds) {
  const std::vector<Bytes> seeds = {
      *encode_data_frame(Role::Client, 42, Bytes{1, 2, 3, 4, 5, 6, 7, 8}),
      *encode_data_frame(Role::Viewer, ~0ULL, Bytes{}),
      *encode_join_frame(Role::Viewer, "0f0e0d0c-aaaa-bbbb-cccc-0123456789ab", "ticket-xyz"),
      encode_ack_frame(AckStatus::Busy),
      *encode_hello(Role::Client, "session"),
      encode_candidate_bundle({"s", "viewer", {{"10.0.0.1", 1234, CandidateKind::Host}}}),
  };
  core::SeededRandom rng(20261213);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const Bytes m = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    SCOPED_TRACE(i);
    check_relay_frame(m);
    if (auto h = decode_hello(m)) {
      ASSERT_LE(6 + h->session_id.size(), m.size());
      EXPECT_EQ(0, std::memcmp(m.data() + 6, h->session_id.data(), h->session_id.size()));
    }
    if (auto b = decode_candidate_bundle(m)) {
      // Whatever decodes, encodes and decodes to the same bundle.
      EXPECT_EQ(*decode_candidate_bundle(encode_candidate_bundle(*b)), *b);
      ++accepted;
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 0);  // the mutations leave some inputs valid
}

}  // namespace
}  // namespace hv::relay
