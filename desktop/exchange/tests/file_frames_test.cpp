/*
 * Pins down the byte layout and reading rules of file-transfer messages, which start with a
 * four-byte "RFT1" and a one-byte kind: C for a JSON control message, D for a binary chunk. Small
 * helpers build a control frame from raw JSON, strip the head off an encoded one, or cut and pad a
 * chunk to a wanted size, so the tests can feed the decoders input that the encoders would not
 * produce. Error texts are compared literally, so rewording one breaks these tests. The last test
 * covers the digest and the transfer meter, with time passed in as an argument.
 */
#include "desktop/exchange/file_frames.hpp"

#include <gtest/gtest.h>

#include "core/hex.hpp"

namespace hv::desktop {
namespace {

namespace fc = file_control;
using namespace std::chrono_literals;

// Nothing checks the JSON here, so malformed, empty or duplicate-key text reaches the decoder
// unchanged.
core::Bytes control_bytes(std::string_view json) {
  const std::string text = "RFT1C" + std::string(json);
  return core::Bytes(text.begin(), text.end());
}

std::string control_json(const FileControl& c) {
  auto bytes = encode_file_control(c);
  EXPECT_TRUE(bytes);
  // Drops the five head bytes. The result is an owned string because the encoded buffer ends with
  // this function.
  return std::string(core::as_text(*bytes).substr(5));
}

// An empty payload encodes to 29 bytes: 5 of head, 16 of id and 8 of offset. Size 28 therefore
// cuts off the last offset byte, 29 leaves a bare header, and anything larger gains 0xAB filler as
// payload.
core::Bytes chunk_of_size(std::size_t size) {
  auto frame = encode_chunk_frame("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", 7, core::Bytes(0));
  EXPECT_TRUE(frame);
  frame->resize(size, 0xAB);
  return *frame;
}

TEST(FileFrames, KindOfMessageHeads) {
  struct Case {
    std::string bytes;
    FileFrameKind kind;
  } cases[] = {
      {"RFT1", FileFrameKind::Other},    {"RFT1C", FileFrameKind::Control},
      {"RFT1c", FileFrameKind::Other},   {"RFT1D", FileFrameKind::Chunk},
      {"RFT1X{}", FileFrameKind::Other}, {"RFT2C{}", FileFrameKind::Other},
      {"RCB1C{}", FileFrameKind::Other}, {"", FileFrameKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const core::Bytes b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(file_frame_kind(b), c.kind);
  }
  // The kind is judged from the head alone, so a bare "RFT1C" counts as Control above, yet
  // decoding it fails because empty text is not a JSON object.
  EXPECT_FALSE(decode_file_control_frame(control_bytes("")));
}

TEST(FileFrames, ChunkFrameBoundaries) {
  EXPECT_EQ(decode_chunk_frame(chunk_of_size(28)).error(), "parça başlığı eksik");
  auto empty = decode_chunk_frame(chunk_of_size(29));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_EQ(empty->offset, 7u);
  // The limit applies to the payload: 200,029 less the 29 header bytes is exactly 200,000, which
  // passes, and one byte more is refused.
  EXPECT_TRUE(decode_chunk_frame(chunk_of_size(200'029)));
  EXPECT_EQ(decode_chunk_frame(chunk_of_size(200'030)).error(), "parça çok büyük");
  // At 7 bytes this is also shorter than a chunk header, so the expected text shows that the head
  // is checked before the length.
  const core::Bytes not_chunk{'R', 'F', 'T', '1', 'C', 0, 0};
  EXPECT_EQ(decode_chunk_frame(not_chunk).error(), "parça çerçevesi değil");
  // The size is checked before the id.
  EXPECT_EQ(encode_chunk_frame("nope", 0, core::Bytes(200'001)).error(), "parça çok büyük");
  EXPECT_EQ(encode_chunk_frame("nope", 0, core::Bytes(3)).error(), "geçersiz transfer kimliği");
}

TEST(FileFrames, ChunkOffsetIsLittleEndianAndPayloadIsKept) {
  const core::Bytes payload{1, 2, 3};
  auto frame = encode_chunk_frame("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", 1, payload);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 32u);
  // The offset starts at byte 21, after 5 head bytes and 16 raw id bytes.
  EXPECT_EQ(core::hex_encode(core::ByteView(*frame).subspan(21, 8)), "0100000000000000");
  EXPECT_EQ(core::hex_encode(core::ByteView(*frame).subspan(5, 16)),
            "0f1e2d3c4b5a49788695a4b3c2d1e0f0");
  auto back = decode_chunk_frame(*frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transfer_id, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
  EXPECT_EQ(back->offset, 1u);
  EXPECT_EQ(core::Bytes(back->payload.begin(), back->payload.end()), payload);
  // Eight different byte values show that the full 64-bit offset is reversed, which a small number
  // such as 1 cannot show.
  auto big = encode_chunk_frame("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", 0x0102030405060708ULL, {});
  EXPECT_EQ(core::hex_encode(core::ByteView(*big).subspan(21, 8)), "0807060504030201");
}

TEST(FileFrames, TransferIdForms) {
  const std::string canonical = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  // Upper case, missing hyphens, braces and a URN prefix in mixed case are all accepted spellings
  // of one id.
  const std::string forms[] = {
      canonical,
      "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0",
      "0f1e2d3c4b5a49788695a4b3c2d1e0f0",
      "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0}",
      "URN:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_TRUE(is_valid_transfer_id(form));
    auto frame = encode_chunk_frame(form, 0, {});
    ASSERT_TRUE(frame);
    // The frame carries the id as 16 raw bytes, so the spelling given to the encoder is lost and
    // decoding yields the lower-case hyphenated form. Compare ids in that form.
    EXPECT_EQ(decode_chunk_frame(*frame)->transfer_id, canonical);
  }
  // In order: empty, one digit short, parentheses instead of braces, a URN without hyphens, and a
  // non-hex last digit.
  for (const char* bad :
       {"", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", "(0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0)",
        "urn:uuid:0f1e2d3c4b5a49788695a4b3c2d1e0f0", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_transfer_id(bad));
  }
  const std::string id = new_transfer_id();
  ASSERT_EQ(id.size(), 36u);
  // In a hyphenated UUID, index 14 holds the version digit and index 19 the variant digit, which
  // is 8, 9, a or b for a random version 4 id.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(new_transfer_id(), id);
}

TEST(FileFrames, WritesKeysInOrderAndLeavesAbsentOfferFieldsOut) {
  // Control messages take "i" as an id, whereas chunk frames insist on a UUID.
  EXPECT_EQ(control_json(fc::Offer{"i", "a.txt", 3, std::nullopt, std::nullopt}),
            R"({"type":"offer","transfer_id":"i","name":"a.txt","size":3})");
  EXPECT_EQ(control_json(fc::Offer{"i", "a", 1, "/d", ClipTag{"b", "", 2, {"x"}}}),
            R"({"type":"offer","transfer_id":"i","name":"a","size":1,"dest_dir":"/d",)"
            R"("clip":{"batch":"b","relDir":"","total":2,"roots":["x"]}})");
  EXPECT_EQ(control_json(fc::Reject{"i", ""}),
            R"({"type":"reject","transfer_id":"i","reason":""})");
  // The largest 64-bit value must come out digit for digit; passing it through a double would
  // round it up to 18446744073709551616.
  EXPECT_EQ(control_json(fc::Progress{"i", 18446744073709551615ULL}),
            R"({"type":"progress","transfer_id":"i","bytes_done":18446744073709551615})");
  // Unlike an offer, a listing writes its absent parent and error as null instead of leaving the
  // keys out.
  EXPECT_EQ(control_json(fc::Listing{DirListing{"r", "/", std::nullopt, {}, false, std::nullopt}}),
            R"({"type":"dirListing","listing":{"requestId":"r","path":"/","parent":null,)"
            R"("entries":[],"truncated":false,"error":null}})");
  EXPECT_EQ(control_json(fc::Complete{"i", "ab"}),
            R"({"type":"complete","transfer_id":"i","sha256_hex":"ab"})");
  // Quote, backslash and control characters are escaped, with the short form for tab, while slash,
  // DEL and UTF-8 bytes pass through as they are.
  EXPECT_EQ(control_json(fc::Offer{"i", "q\"\\\x01\t/\x7f\xc3\xa9", 1, {}, {}}),
            "{\"type\":\"offer\",\"transfer_id\":\"i\",\"name\":\"q\\\"\\\\\\u0001\\t/"
            "\x7f\xc3\xa9\",\"size\":1}");
}

TEST(FileFrames, EveryVariantReadsBack) {
  const FileControl all[] = {
      fc::Offer{"i", "a", 5, "/x", ClipTag{"b", "r/s", 7, {"x", "y"}}},
      fc::ListDir{"r", "/home"},
      fc::Listing{DirListing{"r", "/h", "/", {{"a", "/h/a", true, 0, 5}}, true, "E"}},
      fc::Pull{"i", "/p"},
      fc::Accept{"i"},
      fc::Reject{"i", "no"},
      fc::Cancel{"i"},
      fc::Complete{"i", "00"},
      fc::Progress{"i", 9},
  };
  for (const auto& c : all) {
    SCOPED_TRACE(control_json(c));
    auto back = decode_file_control_frame(*encode_file_control(c));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
  }
}

TEST(FileFrames, ReadingRules) {
  // Key order and unknown keys do not matter, but a repeated key or a wrongly cased type is
  // refused. Integers must be written plainly and fit their field: 1.0 fails, as do 2^64 for size
  // and 2^32 for the clip total. Null stands for an absent dest_dir, while reason may be omitted
  // but not null. Only whitespace may follow the object.
  struct Case {
    std::string json;
    bool reads;
  } cases[] = {
      {R"({"transfer_id":"i","type":"accept"})", true},
      {R"({"type":"Accept","transfer_id":"i"})", false},
      {R"({"transfer_id":"i"})", false},
      {R"({"type":5,"transfer_id":"i"})", false},
      {R"({"type":"accept","type":"accept","transfer_id":"i"})", false},
      {R"({"type":"accept","transfer_id":"i","transfer_id":"j"})", false},
      {R"({"type":"cancel","transfer_id":"i","name":"x"})", true},
      {R"({"type":"offer","transfer_id":"i","name":"a","size":1.0})", false},
      {R"({"type":"offer","transfer_id":"i","name":"a","size":-1})", false},
      {R"({"type":"offer","transfer_id":"i","name":"a","size":"5"})", false},
      // A minus sign refuses every integer field, "-0" too; an unknown key's value is not read.
      {R"({"type":"offer","transfer_id":"i","name":"a","size":-0})", false},
      {R"({"type":"offer","transfer_id":"i","name":"a","size":1,"clip":{"batch":"b","total":-0,"roots":[]}})",
       false},
      {R"({"type":"progress","transfer_id":"i","bytes_done":-0})", false},
      {R"({"type":"progress","transfer_id":"i","bytes_done":0,"x":-0})", true},
      {R"({"type":"dirListing","listing":{"requestId":"r","path":"p","entries":[{"name":"a","path":"/a","isDir":false,"size":-0,"modifiedMs":0}],"truncated":false}})",
       false},
      {R"({"type":"dirListing","listing":{"requestId":"r","path":"p","entries":[{"name":"a","path":"/a","isDir":false,"size":0,"modifiedMs":-0}],"truncated":false}})",
       false},
      {R"({"type":"dirListing","listing":{"requestId":"r","path":"p","entries":[{"name":"a","path":"/a","isDir":false,"size":0,"modifiedMs":0}],"truncated":false}})",
       true},
      {R"({"type":"offer","transfer_id":"i","name":"a","size":18446744073709551616})", false},
      {R"({"type":"offer","transfer_id":"i","name":"a","size":1,"dest_dir":null})", true},
      {R"({"type":"offer","transfer_id":"i","name":"a","size":1,"clip":{"batch":"b","total":4294967296,"roots":[]}})",
       false},
      {R"({"type":"offer","transfer_id":"i","name":"a","size":1,"clip":{"batch":"b","total":1,"roots":[]}})",
       true},
      {R"({"type":"reject","transfer_id":"i"})", true},
      {R"({"type":"reject","transfer_id":"i","reason":null})", false},
      {R"({"type":"dirListing","listing":{"requestId":"r","path":"p","entries":[],"truncated":false}})",
       true},
      {"{\"type\":\"accept\",\"transfer_id\":\"i\"} \n", true},
      {R"({"type":"accept","transfer_id":"i"}x)", false},
      {R"(["accept","i"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = decode_file_control_frame(control_bytes(c.json));
    // The error is read only on failure, since a successful result holds none.
    EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
  }
  auto reject = decode_file_control_frame(control_bytes(R"({"type":"reject","transfer_id":"i"})"));
  EXPECT_EQ(std::get<fc::Reject>(*reject).reason, "");
  auto offer = decode_file_control_frame(
      control_bytes(R"({"type":"offer","transfer_id":"i","name":"a","size":1,"dest_dir":null})"));
  EXPECT_FALSE(std::get<fc::Offer>(*offer).dest_dir);
  EXPECT_EQ(decode_file_control_frame(core::Bytes{'R', 'F', 'T', '1', 'D'}).error(),
            "kontrol çerçevesi değil");
  // The brackets balance and unknown keys are otherwise ignored, so it is the nesting depth that
  // gets this refused: 128 arrays inside the object.
  const std::string deep = R"({"type":"cancel","transfer_id":"i","x":)" + std::string(128, '[') +
                           std::string(128, ']') + "}";
  EXPECT_FALSE(decode_file_control_frame(control_bytes(deep)));
}

TEST(FileFrames, DigestAndMeter) {
  core::Sha256Stream digest;
  const std::string abc = "abc";
  digest.update(core::ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), 1));
  // Feeding "a" and then "bc" must give the well-known SHA-256 of "abc", so the digest does not
  // depend on how data is split.
  digest.update(core::ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()) + 1, 2));
  EXPECT_EQ(digest_hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A fixed time point keeps the results exact, with no sleeping or real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  auto meter = new_transfer_meter(5000, t0);
  EXPECT_EQ(meter_eta_secs(meter, t0), 0u);  // nothing counted yet: speed 0
  meter_add_bytes(meter, 1000);
  // Elapsed time counts as at least one millisecond: 1000 bytes over 0.001 s gives 1,000,000,
  // where the true 100 µs would give ten times that.
  EXPECT_EQ(meter_speed_bps(meter, t0 + 100us), 1'000'000u);
  EXPECT_EQ(meter_speed_bps(meter, t0 + 2s), 500u);
  // 4000 bytes remain at 500 per second, hence 8 seconds.
  EXPECT_EQ(meter_eta_secs(meter, t0 + 2s), 8u);
  meter_set_done(meter, 5000);
  // Zero here comes from nothing being left, not from a zero speed as in the first check.
  EXPECT_EQ(meter_eta_secs(meter, t0 + 2s), 0u);
  EXPECT_EQ(meter.start, t0);
}

}  // namespace
}  // namespace hv::desktop
