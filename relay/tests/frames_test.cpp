/*
 * Pins the wire bytes, limits and error texts of the relay protocol, from single frames and length
 * prefixes to relay addresses and candidate bundles. Malformed frames are put together by hand
 * with bytes_of and data_header, because the encoders refuse oversized payloads and bad join
 * fields. decode_text folds a decoded frame or its error into one string, so a single table can
 * hold both outcomes. Valid frames go through the encoder and back through the decoder, and the
 * variants that check in place or write into given storage are compared with the plain ones.
 */
#include "relay/frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "relay/addresses.hpp"
#include "relay/candidates.hpp"

namespace hv::relay {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes the fields unchecked, so a test can name an impossible sender or a length that disagrees
// with the payload. The result is 4 + 1 + 8 + 4 = 17 bytes.
Bytes data_header(std::uint8_t from, std::uint64_t seq, std::uint32_t len) {
  Bytes b = bytes_of("RRD1");
  b.push_back(from);
  // High byte first: 0x0102030405060708 goes out as 1, 2, 3 and so on up to 8, and a decoder with
  // the wrong byte order would render another number than the table expects.
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  return b;
}

// Errors get the prefix "error: ", which keeps them apart from any rendered frame in the table.
std::string decode_text(const Bytes& b) {
  auto r = decode_relay_frame(b);
  if (!r) return "error: " + std::string(frame_error_text(r.error()));
  return render_frame(*r);
}

TEST(RelayFrames, DecoderTable) {
  Bytes data = data_header(1, 0x0102030405060708ULL, 2);
  data.insert(data.end(), {9, 8, 7});  // one extra byte, ignored
  Bytes big_len = data_header(2, 1, 400001);
  // All 400001 payload bytes are present, so the size limit is the only reason left to refuse this
  // frame.
  big_len.resize(17 + 400001);
  Bytes max_len = data_header(2, 1, 400000);
  max_len.resize(17 + 400000);
  Bytes short_payload = data_header(1, 1, 3);
  short_payload.push_back(1);
  Bytes join = bytes_of("RRJ1");
  // After the magic come the role, the id length, the id, the ticket length and the ticket: role
  // 2, "s", "tk".
  join.insert(join.end(), {2, 1, 's', 2, 't', 'k'});
  Bytes join_empty_id = bytes_of("RRJ1");
  // The decoder takes an empty session id, although encode_join_frame refuses to write one.
  join_empty_id.insert(join_empty_id.end(), {1, 0, 0});
  Bytes join_bad_utf8 = bytes_of("RRJ1");
  // The byte 0xff cannot occur in UTF-8 text.
  join_bad_utf8.insert(join_bad_utf8.end(), {1, 1, 0xff, 0});
  Bytes join_short_ticket = bytes_of("RRJ1");
  // The ticket length says 3 but a single byte follows.
  join_short_ticket.insert(join_short_ticket.end(), {1, 1, 's', 3, 'a'});

  // Inputs holding a zero byte are built with an explicit length, since a C string would end at
  // that byte. Too few bytes and wrong values give different errors: "RRA1" alone is truncated,
  // while the same magic with status 5 is invalid.
  struct Case {
    const char* name;
    Bytes in;
    std::string out;
  } cases[] = {
      {"four bytes", bytes_of("RRA1"), "error: eksik veri"},
      {"unknown magic", bytes_of("XXXX0"), "error: geçersiz çerçeve"},
      {"ack ok", bytes_of(std::string("RRA1\0", 5)), "Ack(Ok)"},
      {"ack busy extra", bytes_of(std::string("RRA1\4zz", 7)), "Ack(Busy)"},
      {"ack status 5", bytes_of(std::string("RRA1\5", 5)), "error: geçersiz çerçeve"},
      {"data", data, "Data { from: Client, seq: 72623859790382856, payload: [9, 8] }"},
      {"data 16 bytes", Bytes(data.begin(), data.begin() + 16), "error: eksik veri"},
      {"data from 0", data_header(0, 1, 0), "error: geçersiz çerçeve"},
      {"data from 3", data_header(3, 1, 0), "error: geçersiz çerçeve"},
      {"data length 400001", big_len, "error: çerçeve çok büyük"},
      {"data payload short", short_payload, "error: eksik veri"},
      {"join", join, "Join { role: Viewer, session_id: \"s\", ticket: \"tk\" }"},
      {"join empty id", join_empty_id, "Join { role: Client, session_id: \"\", ticket: \"\" }"},
      {"join five bytes", bytes_of("RRJ1\1"), "error: eksik veri"},
      {"join role 0", bytes_of(std::string("RRJ1\0\1s\0", 8)), "error: geçersiz çerçeve"},
      {"join id not utf8", join_bad_utf8, "error: geçersiz çerçeve"},
      {"join ticket short", join_short_ticket, "error: eksik veri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.in), c.out);
  }
  // The limit is inclusive: a payload of 400000 decodes, one byte more was refused in the table.
  auto m = decode_relay_frame(max_len);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<Data>(*m).payload.size(), 400000u);
}

TEST(RelayFrames, EncodersCheckLimitsAndRoundTrip) {
  EXPECT_EQ(encode_data_frame(Role::Client, 1, Bytes(400001)).error(), FrameError::TooBig);
  auto max = encode_data_frame(Role::Viewer, 7, Bytes(400000, 0x5a));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 17u + 400000u);
  EXPECT_EQ(std::get<Data>(*decode_relay_frame(*max)),
            (Data{Role::Viewer, 7, Bytes(400000, 0x5a)}));

  EXPECT_EQ(encode_join_frame(Role::Client, "", "t").error(), FrameError::Invalid);
  // One above the longest id, 64 bytes; the ticket of 201 below is likewise one above its limit of
  // 200.
  EXPECT_EQ(encode_join_frame(Role::Client, std::string(65, 'a'), "t").error(),
            FrameError::Invalid);
  EXPECT_EQ(encode_join_frame(Role::Client, "s", std::string(201, 't')).error(),
            FrameError::Invalid);
  auto j = encode_join_frame(Role::Viewer, std::string(64, 'a'), std::string(200, 't'));
  ASSERT_TRUE(j.has_value());
  // The 7 fixed bytes are four of magic, the role and the two length bytes.
  EXPECT_EQ(j->size(), 7u + 64u + 200u);
  EXPECT_EQ(std::get<Join>(*decode_relay_frame(*j)),
            (Join{Role::Viewer, std::string(64, 'a'), std::string(200, 't')}));
  // Unlike the session id, the ticket may be empty.
  auto empty_ticket = encode_join_frame(Role::Client, "s", "");
  ASSERT_TRUE(empty_ticket.has_value());
  EXPECT_EQ(std::get<Join>(*decode_relay_frame(*empty_ticket)).ticket, "");

  for (auto s :
       {AckStatus::Ok, AckStatus::Full, AckStatus::BadTicket, AckStatus::Limit, AckStatus::Busy})
    EXPECT_EQ(std::get<Ack>(*decode_relay_frame(encode_ack_frame(s))).status, s);
}

// check_data_frame must succeed exactly when the decoder yields a Data frame, with the same
// sender, number and payload length. A new decoder rule for data frames therefore has to be added
// to both.
TEST(RelayFrames, CheckingInPlaceAgreesWithTheDecoder) {
  Bytes trailing = data_header(1, 9, 2);
  trailing.insert(trailing.end(), {1, 2, 3});
  Bytes short_payload = data_header(2, 9, 3);
  short_payload.push_back(1);
  Bytes too_big = data_header(2, 1, 400001);
  too_big.resize(17 + 400001);
  Bytes exact = data_header(2, 3, 4);
  exact.insert(exact.end(), {4, 5, 6, 7});
  Bytes cut_header = data_header(1, 1, 0);
  // Ten of the 17 header bytes: the magic and sender are there, the sequence number is cut.
  cut_header.resize(10);
  const Bytes cases[] = {exact,
                         trailing,
                         short_payload,
                         too_big,
                         data_header(3, 1, 0),
                         data_header(1, 1, 0),
                         cut_header,
                         bytes_of("RRD"),
                         {},
                         encode_ack_frame(AckStatus::Ok),
                         *encode_join_frame(Role::Client, "s", "t")};
  for (const auto& frame : cases) {
    SCOPED_TRACE(decode_text(frame));
    const auto checked = check_data_frame(frame);
    const auto decoded = decode_relay_frame(frame);
    // Null both when decoding failed and when the frame is an ack or a join. It points into
    // `decoded`, which must stay alive while it is used.
    const auto* data = decoded ? std::get_if<Data>(&*decoded) : nullptr;
    ASSERT_EQ(checked.has_value(), data != nullptr);
    if (data) {
      EXPECT_EQ(checked->from, data->from);
      EXPECT_EQ(checked->seq, data->seq);
      EXPECT_EQ(checked->length, data->payload.size());
    } else if (!decoded) {
      // Both must give the same error. An ack or a join never gets here: it decodes, so there is
      // no decoder error to compare with.
      EXPECT_EQ(checked.error(), decoded.error());
    }
  }
}

TEST(RelayFrames, EncodingIntoStorageGivesTheSameBytesInTheSameMemory) {
  const Bytes payload(300, 0x42);
  // Room for 1000 bytes is more than the 317 of the frame, so no reallocation is needed; leftover
  // 0xff bytes would break the comparison with the fresh frame.
  Bytes storage(1000, 0xff);
  // Taken before the move, to recognise the same allocation in both results below.
  const auto* memory = storage.data();
  auto frame = encode_data_frame(Role::Viewer, 77, payload, std::move(storage));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, *encode_data_frame(Role::Viewer, 77, payload));
  EXPECT_EQ(frame->data(), memory);

  // The finished frame becomes storage in turn. Only the prefix and header are written; the
  // payload is represented by its length, 300.
  auto head = encode_prefixed_data_header(Role::Client, 5, 300, std::move(*frame));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->data(), memory);
  // The prefix counts the header and the payload still to follow, but not its own four bytes.
  Bytes expected = *encode_length_prefix(kDataHeader + 300);
  const Bytes header = encode_data_header(Role::Client, 5, 300);
  expected.insert(expected.end(), header.begin(), header.end());
  EXPECT_EQ(*head, expected);
  EXPECT_EQ(encode_prefixed_data_header(Role::Client, 5, kMaxPayload + 1).error(),
            FrameError::TooBig);
  // The 50 old bytes are replaced, not kept in front of the prefix or after it.
  EXPECT_EQ(encode_length_prefix(3, Bytes(50, 1)), encode_length_prefix(3));
}

TEST(RelayFrames, LengthPrefixLimits) {
  const auto prefix = [](std::uint32_t n) {
    return std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  // Zero is refused with the same error as a length that is too large; the accepted range is 1 to
  // 400064.
  EXPECT_EQ(decode_length_prefix(prefix(0)).error(), FrameError::TooBig);
  EXPECT_EQ(decode_length_prefix(prefix(400065)).error(), FrameError::TooBig);
  EXPECT_EQ(*decode_length_prefix(prefix(400064)), 400064u);
  EXPECT_EQ(*decode_length_prefix(prefix(1)), 1u);
  // The writing side keeps the same upper limit, so it cannot produce a prefix that the reader
  // refuses as too large.
  EXPECT_EQ(length_prefixed(Bytes(400065)).error(), FrameError::TooBig);
  auto framed = length_prefixed(bytes_of("abc"));
  EXPECT_EQ(*framed, (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(RelayFrames, HelloCarriesRoleAndSession) {
  auto h = encode_hello(Role::Viewer, "abc");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, (Bytes{'R', 'P', 'H', '1', 2, 3, 'a', 'b', 'c'}));
  auto d = decode_hello(*h);
  ASSERT_TRUE(d.has_value());
  // The role is compared as a plain number, and Viewer is 2 on the wire.
  EXPECT_EQ(d->role, 2);
  EXPECT_EQ(d->session_id, "abc");
  // A hello that stops after the role is invalid, not truncated, unlike a join cut at the same
  // place.
  EXPECT_EQ(decode_hello(bytes_of("RPH1\1")).error(), FrameError::Invalid);
  EXPECT_EQ(decode_hello(bytes_of("RRJ1\1\1s")).error(), FrameError::Invalid);
  // The id length says 5 and two bytes follow. The octal escape ends before the "a"; a hexadecimal
  // one would take in the letters after it.
  EXPECT_EQ(decode_hello(bytes_of("RPH1\1\5ab")).error(), FrameError::Truncated);
  EXPECT_FALSE(encode_hello(Role::Client, "").has_value());
}

TEST(RelayFrames, ErrorTexts) {
  // The expected texts are built from reset.text, so the table does not depend on the system's
  // wording of the error.
  const IoError reset = IoError::from_errno(ECONNRESET);
  const struct Case {
    const char* name;
    LinkError error;
    LinkError::Kind kind;
    std::string text;
  } cases[] = {
      {"io", LinkError::io(reset), LinkError::Kind::Io, "bağlantı: " + reset.text},
      {"frame", LinkError::frame(FrameError::TooBig), LinkError::Kind::Frame,
       "protokol: çerçeve çok büyük"},
      {"p2p failed", LinkError::p2p_failed(), LinkError::Kind::P2pFailed, "p2p başarısız"},
      {"session mismatch", LinkError::session_mismatch(), LinkError::Kind::SessionMismatch,
       "oturum uyuşmazlığı"},
      {"join rejected", LinkError::join_rejected(), LinkError::Kind::JoinRejected,
       "katılım reddedildi"},
      {"stream io", LinkError::from(StreamError(reset)), LinkError::Kind::Io,
       "bağlantı: " + reset.text},
      {"stream frame", LinkError::from(StreamError(FrameError::Truncated)), LinkError::Kind::Frame,
       "protokol: eksik veri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // The conversion keeps the original error as well as its kind and text.
  EXPECT_EQ(LinkError::from(StreamError(reset)).io_error(), reset);
  EXPECT_EQ(LinkError::from(StreamError(FrameError::Invalid)).frame_error(), FrameError::Invalid);
}

TEST(RelayAddresses, Helpers) {
  // Blanks alone are an error, but slashes alone succeed and leave an empty string.
  EXPECT_EQ(normalize_relay_url("   ").error(), kRelayUrlEmpty);
  EXPECT_EQ(*normalize_relay_url(" ws://h:1/v1/relay// "), "ws://h:1/v1/relay");
  EXPECT_EQ(*normalize_relay_url("///"), "");

  // The scheme is swapped, https to wss and http to ws, and an existing path such as /api stays in
  // front of /v1/relay. Schemes match in lower case only.
  struct WsCase {
    const char* base;
    std::optional<std::string> out;
  } ws_cases[] = {
      {"https://signal.example/", "wss://signal.example/v1/relay"},
      {" http://10.0.0.1:8080/api ", "ws://10.0.0.1:8080/api/v1/relay"},
      {"HTTPS://signal.example", std::nullopt},
      {"", std::nullopt},
      {"ftp://x", std::nullopt},
  };
  for (const auto& c : ws_cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(ws_relay_url(c.base), c.out);
  }

  struct TcpCase {
    const char* in;
    std::optional<std::string> out;
  } tcp_cases[] = {
      {"  tcp://10.1.2.3:7000// ", "10.1.2.3:7000"},
      {"relay://10.1.2.3:7000//", "10.1.2.3:7000"},
      {"10.1.2.3:7000", "10.1.2.3:7000"},
      {"tcp://", std::nullopt},
      {"tcp://10.1.2.3", std::nullopt},
      {"TCP://10.1.2.3:7000", "TCP://10.1.2.3:7000"},
      {"", std::nullopt},
  };
  for (const auto& c : tcp_cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_tcp_relay_addr(c.in), c.out);
  }
  EXPECT_TRUE(is_ws_relay_url("wss://x"));
  EXPECT_FALSE(is_ws_relay_url("WSS://x"));
}

std::optional<SocketAddress> probe_of(const char* text) { return parse_socket_address(text); }

// The probe is passed in, so the expected host does not depend on the machine's network. No
// address, a loopback address and an IPv6 address all fall back to 127.0.0.1.
TEST(RelayCandidates, GatheringUsesTheProbedAddress) {
  struct Case {
    const char* name;
    AddressProbe probe;
    std::string host;
  } cases[] = {
      {"private route", [] { return probe_of("192.168.1.20:5555"); }, "192.168.1.20"},
      {"no route", [] { return std::optional<SocketAddress>(); }, "127.0.0.1"},
      {"loopback route", [] { return probe_of("127.0.1.1:5555"); }, "127.0.0.1"},
      {"ipv6 route", [] { return probe_of("[fd00::1]:5555"); }, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = gather_local_candidates(c.probe);
    ASSERT_TRUE(g.has_value()) << g.error();
    // The candidate must carry the listener's own port; the 5555 in the probed address is not
    // used.
    const auto port = *local_port(g->listener);
    ASSERT_EQ(g->candidates.size(), 1u);
    EXPECT_EQ(g->candidates[0], (PeerCandidate{c.host, port, CandidateKind::Host}));
  }
  auto b =
      build_candidate_bundle("sess", Role::Viewer, [] { return std::optional<SocketAddress>(); });
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->bundle.role, "viewer");
  EXPECT_EQ(b->bundle.session_id, "sess");
}

// The encoded text is compared whole, which fixes the key names and their order.
TEST(RelayCandidates, BundleMessage) {
  CandidateBundle bundle{"s-1", "client", {{"10.0.0.2", 4242, CandidateKind::Host}}};
  const Bytes msg = encode_candidate_bundle(bundle);
  EXPECT_EQ(
      std::string(msg.begin(), msg.end()),
      R"(HVC1{"sessionId":"s-1","role":"client","candidates":[{"host":"10.0.0.2","port":4242,"kind":"host"}]})");
  EXPECT_EQ(*decode_candidate_bundle(msg), bundle);

  // The role is free text and unknown fields are ignored, while an unknown kind, a port above
  // 65535 such as 70000, or text after the JSON is refused.
  struct Case {
    const char* msg;
    std::string error;  // empty: decodes
  } cases[] = {
      {"HVC1", std::string(kNotABundle)},
      {"HVC", std::string(kNotABundle)},
      {"HVX1{}", std::string(kNotABundle)},
      {R"(HVC1{"sessionId":"s","role":"x","candidates":[{"host":"h","port":1,"kind":"serverReflexive"}]})",
       ""},
      {R"(HVC1{"sessionId":"s","role":"viewer","candidates":[],"extra":1})", ""},
      {R"(HVC1{"sessionId":"s","role":"viewer","candidates":[{"host":"h","port":1,"kind":"relay"}]})",
       "?"},
      {R"(HVC1{"sessionId":"s","role":"viewer","candidates":[{"host":"h","port":70000,"kind":"host"}]})",
       "?"},
      {R"(HVC1{"sessionId":"s","role":"viewer"})", "missing field `candidates`"},
      {R"(HVC1{"sessionId":"s","role":"viewer","candidates":[]} x)", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const std::string_view m(c.msg);
    auto r = decode_candidate_bundle(Bytes(m.begin(), m.end()));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      // Rows marked "?" only have to fail; their error text is left open.
      if (c.error != "?") {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace hv::relay
