/*
 * Fixes the byte layout of the stream messages and the rules for reading them. Binary messages
 * (frames, ping, pong, ack, bye) are compared with golden bytes, while feedback and capture
 * settings are a four-byte magic followed by JSON. Tables of short, long or mislabelled messages
 * then show what the readers refuse. The last test mutates one sample of every form and checks
 * that whatever a reader accepts survives being written and read again.
 */
#include "screen_capture/stream_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/hex.hpp"
#include "testing/byte_strings.hpp"
#include "testing/mutation.hpp"
#include "testing/record_cases.hpp"

namespace hv::screen_capture {
namespace {

// Borrows the characters without copying, so the result must not outlive its source; a temporary
// string passed in lasts until the end of the full expression, which covers the calls below.
// Messages containing zero bytes are built as std::string, because a view made from a bare literal
// stops at the first zero.
ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
using hv::testing::text_bytes;
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(StreamMsgFrames, FullFrameGoldenHead) {
  Bytes jpeg(150'000, 0xAB);
  const std::uint64_t t = 0x0102030405060708ull;
  Bytes m = encode_full_frame(1920, 1080, jpeg, 70, t);
  ASSERT_EQ(m.size(), 150'022u);
  // Numbers are big-endian: the magic, 1920 as 0780, 1080 as 0438, 70 as 0046, eight bytes of
  // time, then the picture length, 150,000 as 000249F0. That makes 4 + 2 + 2 + 2 + 8 + 4 = 22
  // bytes before the picture.
  const std::uint8_t head[22] = {'H', 'V', 'F', '2', 0x07, 0x80, 0x04, 0x38, 0x00, 0x46, 1,
                                 2,   3,   4,   5,   6,    7,    8,    0x00, 0x02, 0x49, 0xF0};
  EXPECT_TRUE(std::equal(head, head + 22, m.begin()));
  EXPECT_TRUE(std::all_of(m.begin() + 22, m.end(), [](std::uint8_t b) { return b == 0xAB; }));

  FrameHeader h = peek_frame_header(m);
  EXPECT_EQ(h, (FrameHeader{t, 1920, 1080, 70, FrameKind::FullFrame}));
}

TEST(StreamMsgFrames, WideValuesKeepTheirLowBits) {
  // Width and height have 16 bits each in the message, so higher bits are dropped rather than
  // refused: 0x12345 becomes 0x2345 and 0x10001 becomes 1.
  Bytes m = encode_full_frame(0x12345, 0x10001, Bytes{}, 9, 0);
  FrameHeader h = peek_frame_header(m);
  EXPECT_EQ(h.width, 0x2345);
  EXPECT_EQ(h.height, 1);
}

TEST(StreamMsgFrames, TileFrameGoldenLayout) {
  std::vector<EncodedTile> tiles(2);
  tiles[0] = {Bytes(1000, 1), 3, 4};
  tiles[1] = {Bytes(2000, 2), 0x0102, 0x0304};
  Bytes m = encode_tile_frame(1366, 768, 64, tiles, 42);
  // A 20-byte head, then for each tile an 8-byte head and its data: 20 + (8 + 1000) + (8 + 2000) =
  // 3036.
  ASSERT_EQ(m.size(), 3036u);
  // In order: magic, width 1366, height 768, tile size 64, tile count 2 and the 64-bit time 42.
  EXPECT_EQ(core::hex_encode(std::span(m.data(), 20)),
            "48565432"
            "0556"
            "0300"
            "0040"
            "0002"
            "000000000000002a");
  EXPECT_EQ(core::hex_encode(std::span(m.data() + 20, 8)), "00030004000003e8");
  EXPECT_EQ(m[28], 1);
  // The second tile starts where the first one's data ends, at 20 + 8 + 1000 = 1028. Its two
  // positions use distinct bytes, so a swapped byte order would show; 0x7d0 is its length, 2000.
  EXPECT_EQ(core::hex_encode(std::span(m.data() + 1028, 8)), "01020304000007d0");
  EXPECT_EQ(m[1036], 2);
  EXPECT_EQ(m.back(), 2);

  FrameHeader h = peek_frame_header(m);
  // The fourth value is 0 because a tile frame's head has no counterpart to the 70 of a full
  // frame.
  EXPECT_EQ(h, (FrameHeader{42, 1366, 768, 0, FrameKind::TileFrame}));
}

TEST(StreamMsgFrames, PeekKinds) {
  // The cases sit on both sides of the smallest head: 22 bytes for a full frame and 20 for a tile
  // frame, which may hold no tiles at all. One byte less, or a different magic at ample length,
  // gives NotScreenFrame.
  struct Case {
    std::string message;
    FrameKind kind;
  } cases[] = {
      {std::string("HVF2") + std::string(17, '\0'), FrameKind::NotScreenFrame},  // 21 bytes
      {std::string("HVF2") + std::string(18, '\0'), FrameKind::FullFrame},
      {std::string("HVT2") + std::string(16, '\0'), FrameKind::TileFrame},  // K = 0
      {std::string("HVT2") + std::string(15, '\0'), FrameKind::NotScreenFrame},
      {std::string("HVA1") + std::string(40, '\0'), FrameKind::NotScreenFrame},
      {"HVF", FrameKind::NotScreenFrame},
      {"", FrameKind::NotScreenFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(peek_frame_header(view(c.message)).kind, c.kind);
  }
}

TEST(StreamMsgControl, PingPongAndAck) {
  Bytes ping = encode_ping(0x1122334455667788ull);
  EXPECT_EQ(core::hex_encode(ping),
            "48565047"
            "1122334455667788");
  EXPECT_EQ(parse_ping(ping), 0x1122334455667788ull);

  Bytes pong = encode_pong(7, 0xFFFFFFFFFFFFFFFFull);
  ASSERT_EQ(pong.size(), 20u);
  EXPECT_EQ(decode_ping_frame(pong), (PingFrame{PingKind::Pong, 7, 0xFFFFFFFFFFFFFFFFull}));
  // A ping carries one time only, so the second one reads as 0.
  EXPECT_EQ(decode_ping_frame(ping), (PingFrame{PingKind::Ping, 0x1122334455667788ull, 0}));
  // A pong is 20 bytes and a ping 12, and parse_ping takes only the latter.
  EXPECT_EQ(parse_ping(pong), std::nullopt);

  Bytes ak = encode_ack(5);
  EXPECT_EQ(core::hex_encode(ak),
            "4856414b"
            "0000000000000005");
  EXPECT_EQ(parse_ack(ak), 5u);

  // Lengths must match exactly. 13 bytes is a ping with one byte too many and 11 one too few, and
  // 20 bytes under the ack's magic is no pong.
  struct Case {
    std::string message;
  } refused[] = {
      {"HVAK" + std::string(16, '\0')},  // 20 bytes, other magic
      {"HVPG" + std::string(9, '\0')},   // 13 bytes
      {"HVPG" + std::string(7, '\0')},
      {"HVPG"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(decode_ping_frame(view(c.message)), std::nullopt);
    EXPECT_EQ(parse_ping(view(c.message)), std::nullopt);
  }
  EXPECT_EQ(parse_ack(view("HVAK" + std::string(9, '\0'))), std::nullopt);  // 13 bytes
  // Ping and ack are both 12 bytes long, so here the magic alone tells them apart.
  EXPECT_EQ(parse_ack(encode_ping(5)), std::nullopt);
}

TEST(StreamMsgControl, Bye) {
  EXPECT_EQ(text(encode_bye()), "HVBY");
  EXPECT_TRUE(is_bye(encode_bye()));
  // The message is exactly its four bytes; a longer one that starts the same way is not a bye.
  EXPECT_FALSE(is_bye(view("HVBYx")));
  EXPECT_FALSE(is_bye(view("HVB")));
}

TEST(StreamMsgFeedback, WriteAndRead) {
  StreamFeedback f{18446744073709551615ull, 10'000, 30, 2, 4294967295u};
  Bytes m = encode_feedback_frame(f);
  EXPECT_EQ(
      text(m),
      R"(HVFB{"lastSeq":18446744073709551615,"latencyMs":10000,"viewerFps":30,"backlog":2,"decodeMs":4294967295})");
  EXPECT_EQ(decode_feedback_frame(m), f);
}

TEST(StreamMsgFeedback, ReadingRules) {
  // Accepted are fields in any order, unknown fields with nested values, trailing whitespace, and
  // a plain array of exactly five numbers. Missing or repeated fields, values outside their type
  // and other trailing text are refused.
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"lastSeq":5,"latencyMs":1,"viewerFps":2,"backlog":3,"decodeMs":4})", true},
      {R"({"decodeMs":4,"backlog":3,"viewerFps":2,"latencyMs":1,"lastSeq":5,"x":{"y":[1]}})", true},
      {"{\"lastSeq\":5,\"latencyMs\":1,\"viewerFps\":2,\"backlog\":3,\"decodeMs\":4}\r\n\t ", true},
      {"[5,1,2,3,4]", true},
      {R"({"lastSeq":5,"latencyMs":1,"viewerFps":2,"backlog":3,"decodeMs":4}x)", false},
      {R"({"lastSeq":5,"latencyMs":1,"viewerFps":2,"backlog":3})", false},
      {R"({"lastSeq":5,"lastSeq":5,"latencyMs":1,"viewerFps":2,"backlog":3,"decodeMs":4})", false},
      {R"({"lastSeq":5,"latencyMs":4294967296,"viewerFps":2,"backlog":3,"decodeMs":4})", false},
      {R"({"lastSeq":-1,"latencyMs":1,"viewerFps":2,"backlog":3,"decodeMs":4})", false},
      {R"({"lastSeq":5.0,"latencyMs":1,"viewerFps":2,"backlog":3,"decodeMs":4})", false},
      {"[5,1,2,3]", false},
      {"[5,1,2,3,4,6]", false},
      {"5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode_feedback_frame(text_bytes(std::string("HVFB") + c.body));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
  EXPECT_EQ(decode_feedback_frame(view("[5,1,2,3,4]")).has_value(), false);  // no magic
}

TEST(StreamMsgFeedback, DeepNestingIsRefused) {
  // The nesting sits in an unknown field, whose value is of no use to the reader. It still counts
  // towards the depth limit, so skipped values cannot recurse without bound.
  std::string deep = R"({"lastSeq":5,"latencyMs":1,"viewerFps":2,"backlog":3,"decodeMs":4,"x":)";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(decode_feedback_frame(text_bytes("HVFB" + deep)).has_value());
}

TEST(StreamMsgCaptureSettings, WriteAndRead) {
  Bytes m = encode_capture_settings_frame(default_capture_settings());
  EXPECT_EQ(
      text(m),
      R"(HVS1{"resolution":"automatic","fps":"automatic","quality":70,"scalePercent":100,"monitor":"primary"})");
  EXPECT_EQ(decode_capture_settings_frame(m), default_capture_settings());

  // The monitor stays a string even when it looks like a number, and 255 passes through the scale
  // unchanged.
  const CaptureSettings chosen{CaptureResolution::P720, CaptureFps::F60, 55, 255, "12"};
  Bytes c = encode_capture_settings_frame(chosen);
  EXPECT_EQ(
      text(c),
      R"(HVS1{"resolution":"p720","fps":"f60","quality":55,"scalePercent":255,"monitor":"12"})");
  EXPECT_EQ(decode_capture_settings_frame(c), chosen);
}

TEST(StreamMsgCaptureSettings, ReadingRules) {
  // An absent scalePercent reads as 100 and an absent monitor as "primary", while resolution, fps
  // and quality are required. Names must match exactly, so "P720" and "30" are refused, and
  // whitespace may stand between the magic and the body.
  struct Case {
    std::string message;
    std::optional<CaptureSettings> want;
  } cases[] = {
      {R"(HVS1{"resolution":"p1080","fps":"f30","quality":55})",
       CaptureSettings{CaptureResolution::P1080, CaptureFps::F30, 55, 100, "primary"}},
      {"HVS1 "
       R"({"monitor":"all","quality":1,"fps":"f15","resolution":"p720","x":[{}]})"
       "\r\n",
       CaptureSettings{CaptureResolution::P720, CaptureFps::F15, 1, 100, "all"}},
      {R"(HVS1{"resolution":"p1080","fps":"f30"})", std::nullopt},
      {R"(HVS1{"resolution":"P720","fps":"f30","quality":55})", std::nullopt},
      {R"(HVS1{"resolution":"p1080","fps":"30","quality":55})", std::nullopt},
      {R"(HVS1{"resolution":"p1080","fps":"f30","quality":55}x)", std::nullopt},
      {R"(HVS1{"resolution":"p1080","fps":"f30","quality":55,"quality":55})", std::nullopt},
      {R"(HVS2{"resolution":"p1080","fps":"f30","quality":55})", std::nullopt},
      {"HVS1", std::nullopt},
      {"HVS", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = decode_capture_settings_frame(text_bytes(c.message));
    EXPECT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error());
    // Both sides must hold a value before they are dereferenced; a mismatch has already been
    // reported by the check above.
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

TEST(StreamMsgCaptureSettings, DepthLimitMatchesOtherBodies) {
  // The boundary lies between 126 and 127. The feedback record's own test refuses 127 as well, so
  // both kinds of body stop at the same depth.
  const std::string fields = R"("resolution":"p1080","fps":"f30","quality":55)";
  EXPECT_TRUE(decode_capture_settings_frame(
      text_bytes("HVS1" + core::testing::nested_unknown(fields, 126))));
  EXPECT_FALSE(decode_capture_settings_frame(
      text_bytes("HVS1" + core::testing::nested_unknown(fields, 127))));
}

// Mutated messages never crash a reader, and whatever a reader accepts it reads back
// the same after writing it again.
TEST(StreamMsgMutation, ReadersSurviveMutatedMessages) {
  core::testing::Mutator mutator(0x5EED0001);
  std::vector<EncodedTile> tiles{{Bytes(30, 1), 1, 2}, {Bytes(5, 2), 3, 4}};
  // Feedback appears twice, as an object and as an array, since its reader accepts both.
  const Bytes seeds[] = {
      encode_full_frame(1920, 1080, Bytes(40, 7), 70, 123456789),
      encode_tile_frame(1280, 720, 64, tiles, 987654321),
      encode_ping(99),
      encode_pong(99, 100),
      encode_ack(17),
      encode_bye(),
      encode_feedback_frame({5, 100, 30, 1, 12}),
      text_bytes("HVFB[5,1,2,3,4]"),
      encode_capture_settings_frame({CaptureResolution::P1080, CaptureFps::F30, 55, 90, "2"}),
  };
  for (int i = 0; i < 20000; ++i) {
    // Cycles through the nine samples, so each is mutated at least 2222 times.
    const Bytes& seed = seeds[i % std::size(seeds)];
    Bytes m = mutator.mutate(seed);
    FrameHeader h = peek_frame_header(m);
    if (h.kind == FrameKind::FullFrame) {
      // A recognised kind promises a complete head, so code that trusts the kind can read the
      // head's fields without checking the length again.
      EXPECT_GE(m.size(), kFullFrameHeadSize);
    } else if (h.kind == FrameKind::TileFrame) {
      EXPECT_GE(m.size(), kTileFrameHeadSize);
    }
    if (auto p = decode_ping_frame(m)) {
      Bytes again = p->kind == PingKind::Pong ? encode_pong(p->ping_time, p->host_time)
                                              : encode_ping(p->ping_time);
      // A binary value has a single encoding, so writing it again must give back the same bytes.
      EXPECT_EQ(again, m);
    }
    if (auto a = parse_ack(m)) {
      EXPECT_EQ(encode_ack(*a), m);
    }
    if (auto f = decode_feedback_frame(m)) {
      // Compares values and not bytes, because many texts mean the same record: an accepted array
      // is written back as an object.
      EXPECT_EQ(decode_feedback_frame(encode_feedback_frame(*f)), *f);
    }
    if (auto c = decode_capture_settings_frame(m)) {
      EXPECT_EQ(decode_capture_settings_frame(encode_capture_settings_frame(*c)), *c);
    }
    (void)is_bye(m);
  }
}

}  // namespace
}  // namespace hv::screen_capture
