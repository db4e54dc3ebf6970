/*
 * Pins the JSON form of the authentication records: the exact text the writers produce and the
 * exact messages the readers refuse with. Reader tests run from tables, where a row's text goes
 * through parse_json or parse_record and must end in the expected value or the full error. Writer
 * tests compare whole golden strings, in declared key order for direct writing and in sorted order
 * where the output asks for it. Several times sit on the 2^64 and 2^128 edges, because the records
 * hold milliseconds in 128 bits while an object value takes fewer. The tests share just a constant
 * and a sample proof, so they can run in any order.
 */
#include "authentication/records.hpp"

#include <gtest/gtest.h>

namespace hv::authentication {
namespace {

using core::JsonKeyOrder;
using core::JsonLayout;
using core::parse_json;
using core::parse_record;
using core::write_json;

// The first value that no longer fits 64 bits, 18446744073709551616. The cast comes before the
// shift because shifting a 64-bit integer by 64 is undefined.
constexpr uint128 kTwoTo64 = static_cast<uint128>(1) << 64;

// Leaving out `clipboard` is refused, while `chat` and `admin` may be absent and then read as
// false; an unknown key such as `x` is skipped whatever it holds. An array is read by position, so
// [true,false,true,false,true] sets screen, keyboard and clipboard. An optional flag that is
// present must still be a boolean, which is why a null `chat` fails instead of counting as absent.
TEST(AuthRecords, PermissionsReaderForms) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads as `expect`
    // Compared only when `error` is null; refused rows leave it empty.
    Permissions expect;
  } cases[] = {
      {R"({"screen":true,"mouse":true,"keyboard":false,"files":false,"clipboard":false})",
       nullptr,
       {true, true, false, false, false, false, false}},
      {R"({"admin":true,"chat":true,"clipboard":true,"files":true,"keyboard":true,"mouse":true,"screen":true,"x":[1,{}]})",
       nullptr,
       {true, true, true, true, true, true, true}},
      {R"([true,false,true,false,true])", nullptr, {true, false, true, false, true, false, false}},
      {R"([false,false,false,false,false,true,true])",
       nullptr,
       {false, false, false, false, false, true, true}},
      {R"({"screen":true,"mouse":true,"keyboard":false,"files":false})",
       "missing field `clipboard`",
       {}},
      {R"({"screen":1,"mouse":true,"keyboard":false,"files":false,"clipboard":false})",
       "invalid type: integer `1`, expected a boolean",
       {}},
      {R"({"screen":true,"mouse":true,"keyboard":false,"files":false,"clipboard":false,"chat":null})",
       "invalid type: null, expected a boolean",
       {}},
      {R"({"screen":true,"screen":true,"mouse":true,"keyboard":false,"files":false,"clipboard":false})",
       "duplicate field `screen`",
       {}},
      {R"([true,true,true,true])", "invalid length 4, expected 5 to 7 booleans", {}},
      {R"([true,true,true,true,true,true,true,true])",
       "invalid length 8, expected 5 to 7 booleans",
       {}},
      {R"([true,true,true,true,"yes"])", "invalid type: string \"yes\", expected a boolean", {}},
      {R"("screen")", "invalid type: string \"screen\", expected struct Permissions", {}},
      {R"(null)", "invalid type: null, expected struct Permissions", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parse_json(c.json);
    // Each row is well-formed JSON, even the one with a repeated key, so a refusal has to come
    // from permissions_from_value and not from the parser.
    ASSERT_TRUE(v.has_value());
    auto p = permissions_from_value(*v);
    if (c.error) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().text, c.error);
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().text;
      EXPECT_EQ(*p, c.expect);
    }
  }
}

// One set of flags goes through both writers. The declared order starts at screen and ends at
// admin, the sorted order is alphabetical, and a mixed pattern of true and false makes a swapped
// flag visible.
TEST(AuthRecords, PermissionsWrittenInDeclaredOrSortedOrder) {
  const Permissions p{true, false, true, false, false, true, false};
  EXPECT_EQ(
      write_json(permissions_to_json(p)),
      R"({"screen":true,"mouse":false,"keyboard":true,"files":false,"clipboard":false,"chat":true,"admin":false})");
  EXPECT_EQ(
      write_json(permission_flags_to_value(p), JsonLayout::Compact, JsonKeyOrder::Sorted),
      R"({"admin":false,"chat":true,"clipboard":false,"files":false,"keyboard":true,"mouse":false,"screen":true})");
  // The index is the flag's place in declared order, the same order the array form relies on.
  // Matching is exact: `Screen` and the empty key give no index.
  struct Case {
    const char* key;
    std::optional<std::size_t> index;
  } fields[] = {{"screen", 0},     {"mouse", 1}, {"keyboard", 2}, {"files", 3},
                {"clipboard", 4},  {"chat", 5},  {"admin", 6},    {"Screen", std::nullopt},
                {"", std::nullopt}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.key);
    EXPECT_EQ(visit_permission_field(f.key), f.index);
  }
}

// The strings have the lengths of real hex fields: 64 digits for a 32-byte key, 32 for a 16-byte
// nonce, 128 for a 64-byte signature. The quotes and the newline in the device name force the
// writers to escape.
PresenceProof sample_presence() {
  return {"123456789",   std::string(64, 'a'), "Ofis \"PC\"\n",      "windows",
          1700000000123, std::string(32, 'b'), std::string(128, 'c')};
}

TEST(AuthRecords, SignedRecordsGoldenBytes) {
  const std::string a64(64, 'a'), b32(32, 'b'), c128(128, 'c');
  EXPECT_EQ(
      write_presence_proof(sample_presence()),
      R"({"displayId":"123456789","publicKeyHex":")" + a64 +
          R"(","deviceName":"Ofis \"PC\"\n","osName":"windows","timestampUnixMs":1700000000123,"nonceHex":")" +
          b32 + R"(","signatureHex":")" + c128 + R"("})");

  // The permissions update: proof value plus permissions, all keys sorted.
  auto value = presence_proof_to_value(sample_presence());
  // Building the value can fail, for instance on a time beyond 64 bits, so this is asserted before
  // the value is dereferenced below.
  ASSERT_TRUE(value.has_value());
  // `permissions` is added last, yet sorted writing puts it between `osName` and `publicKeyHex`;
  // the nested flags are sorted as well.
  value->set("permissions",
             permission_flags_to_value(Permissions{true, true, false, false, false, false, false}));
  EXPECT_EQ(
      write_json(*value, JsonLayout::Compact, JsonKeyOrder::Sorted),
      R"({"deviceName":"Ofis \"PC\"\n","displayId":"123456789","nonceHex":")" + b32 +
          R"(","osName":"windows","permissions":{"admin":false,"chat":false,"clipboard":false,"files":false,"keyboard":false,"mouse":true,"screen":true},"publicKeyHex":")" +
          a64 + R"(","signatureHex":")" + c128 + R"(","timestampUnixMs":1700000000123})");

  // Filled by position: id, key, request, decision, time, nonce, signature. Swapping two string
  // fields in the struct would still compile and would show only in the golden text below.
  const SignedDecision d{"123456789", a64, "0123456789abcdef0123456789abcdef", "accept", 5,
                         b32,         c128};
  auto dv = signed_decision_to_value(d);
  ASSERT_TRUE(dv.has_value());
  EXPECT_EQ(write_json(*dv, JsonLayout::Compact, JsonKeyOrder::Sorted),
            R"({"decision":"accept","displayId":"123456789","nonceHex":")" + b32 +
                R"(","publicKeyHex":")" + a64 +
                R"(","requestId":"0123456789abcdef0123456789abcdef","signatureHex":")" + c128 +
                R"(","timestampUnixMs":5})");

  // The time is deliberately one past the 64-bit range, so this also shows that the direct writer
  // prints all 20 digits.
  const HandshakeOffer h{"sess-1", a64, kTwoTo64, b32, c128};
  EXPECT_EQ(write_handshake_offer(h),
            R"({"sessionId":"sess-1","ephemeralPublicHex":")" + a64 +
                R"(","timestampUnixMs":18446744073709551616,"nonceHex":")" + b32 +
                R"(","signatureHex":")" + c128 + R"("})");
}

// The edge is exact for proofs: 2^64 - 1 still becomes an object value and 2^64 is refused.
// Decisions are checked at the refused side, with the same limit.
TEST(AuthRecords, ObjectValuesRefuseTimesBeyond64Bits) {
  PresenceProof p = sample_presence();
  p.timestamp_unix_ms = kTwoTo64 - 1;
  EXPECT_TRUE(presence_proof_to_value(p).has_value());
  p.timestamp_unix_ms = kTwoTo64;
  EXPECT_FALSE(presence_proof_to_value(p).has_value());
  SignedDecision d;
  d.timestamp_unix_ms = kTwoTo64;
  EXPECT_FALSE(signed_decision_to_value(d).has_value());
  // Direct writing has no such limit.
  EXPECT_NE(write_presence_proof(p).find("\"timestampUnixMs\":18446744073709551616,"),
            std::string::npos);
}

TEST(AuthRecords, EnvelopeReaderRefusals) {
  // Accepts spaces around the object, keys in another order and an unknown nested key. `seq` is
  // the largest 64-bit value, so a reader going through a signed or floating type would lose it.
  auto ok = parse_record<Envelope>(
      R"( {"ciphertextHex":"ab","x":{"y":[]},"seq":18446744073709551615,"nonceHex":"00"} )");
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(*ok, (Envelope{18446744073709551615ull, "00", "ab"}));
  EXPECT_EQ(write_json(envelope_to_json(*ok)),
            R"({"seq":18446744073709551615,"nonceHex":"00","ciphertextHex":"ab"})");

  // The wording tells two failures apart: an integer out of range, such as -1 or 2^64, is an
  // invalid value, while 1.5 or null is an invalid type. A repeated key is refused even when both
  // values agree, and an array is not accepted here, unlike for permissions.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"seq":-1,"nonceHex":"","ciphertextHex":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"seq":1.5,"nonceHex":"","ciphertextHex":""})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"seq":18446744073709551616,"nonceHex":"","ciphertextHex":""})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"seq":1,"nonceHex":""})", "missing field `ciphertextHex`"},
      {R"({"seq":1,"seq":1,"nonceHex":"","ciphertextHex":""})", "duplicate field `seq`"},
      {R"({"seq":1,"nonceHex":null,"ciphertextHex":""})", "invalid type: null, expected a string"},
      {R"([1,"",""])", "invalid type: sequence, expected struct Envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_record<Envelope>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
  }
  // Trailing bytes after the value refuse the payload.
  EXPECT_FALSE(
      parse_record<Envelope>(R"({"seq":1,"nonceHex":"","ciphertextHex":""}x)").has_value());
  // The same form under another record name.
  auto v = parse_json("7");
  // The record name is an argument and appears only in the message, so one field reader can serve
  // several records. The number 7 is not an object, so the call ends in an error.
  Envelope e;
  EXPECT_EQ(read_envelope_fields(*v, e, "struct WireEnvelope").error().text,
            "invalid type: integer `7`, expected struct WireEnvelope");
}

TEST(AuthRecords, InboxItemReaderRefusals) {
  auto ok = parse_record<InboxItem>(
      R"({"viewerLabel":"Ayşe","requestId":"r1","createdUnixMs":340282366920938463463374607431768211455})");
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  // All 128 bits set is 2^128 - 1, the 39-digit number in the text above and the largest time the
  // reader takes.
  EXPECT_EQ(ok->created_unix_ms, ~static_cast<uint128>(0));
  EXPECT_EQ(ok->viewer_label, "Ayşe");
  EXPECT_TRUE(parse_record<InboxItem>(R"({"requestId":"r","viewerLabel":"v","createdUnixMs":0})")
                  .has_value());

  // The number ending in 456 is 2^128, one past the accepted maximum. 5.0 is refused although it
  // is whole, since its form makes it floating point. Keys are case-sensitive: `RequestId` is
  // passed over as unknown, so the message reports `requestId` as missing.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"requestId":"r","viewerLabel":"v","createdUnixMs":"5"})",
       "invalid type: string \"5\", expected u128"},
      {R"({"requestId":"r","viewerLabel":"v","createdUnixMs":-5})",
       "invalid value: integer `-5`, expected u128"},
      {R"({"requestId":"r","viewerLabel":"v","createdUnixMs":5.0})",
       "invalid type: floating point `5.0`, expected u128"},
      {R"({"requestId":"r","viewerLabel":"v","createdUnixMs":340282366920938463463374607431768211456})",
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
      {R"({"requestId":"r","createdUnixMs":1})", "missing field `viewerLabel`"},
      {R"({"requestId":"r","requestId":"r","viewerLabel":"v","createdUnixMs":1})",
       "duplicate field `requestId`"},
      {R"({"RequestId":"r","viewerLabel":"v","createdUnixMs":1})", "missing field `requestId`"},
      {R"("r")", "invalid type: string \"r\", expected struct InboxItem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_record<InboxItem>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(AuthRecords, ClientStatusGoldenBytes) {
  // Fields not assigned here show their defaults in the golden text: signalingReady is true, the
  // other flags are false, and the absent request and session id are written as null instead of
  // being left out.
  ClientStatus idle;
  idle.display_id = "123 456 789";
  idle.public_key_hex = "ab";
  idle.fingerprint = "0011223344556677";
  idle.identity_source = "created";
  idle.session_token_fingerprint = "8899aabbccddeeff";
  idle.status = "waiting";
  EXPECT_EQ(
      write_client_status(idle),
      R"({"displayId":"123 456 789","publicKeyHex":"ab","fingerprint":"0011223344556677",)"
      R"("identitySource":"created","sessionTokenFingerprint":"8899aabbccddeeff","status":"waiting",)"
      R"("pendingRequest":null,"canAccept":false,"canReject":false,"canDisconnect":false,)"
      R"("signalingReady":true,"remoteDesktopReady":false,"secureSessionId":null,"secureExpiresUnixMs":0,)"
      R"("channelEncrypted":false,"screenSharing":false,"screenMissing":false,)"
      R"("permissions":{"screen":false,"mouse":false,)"
      R"("keyboard":false,"files":false,"clipboard":false,"chat":false,"admin":false}})");

  // Starts from the idle status, so the checks below concern just the fields changed here.
  ClientStatus live = idle;
  live.status = "accepted";
  live.pending_request = PendingRequest{"req", "Operatör", kTwoTo64, false};
  live.can_disconnect = true;
  live.secure_session_id = "sid";
  // Ten times 2^64 is 184467440737095516160, a 21-digit number that must come out in full.
  live.secure_expires_unix_ms = kTwoTo64 * 10;
  live.permissions.screen = true;
  const std::string text = write_client_status(live);
  // The fragments end with a comma so that a longer number or an extra key before it cannot match
  // by accident.
  EXPECT_NE(
      text.find(
          R"("pendingRequest":{"requestId":"req","viewerLabel":"Operatör","createdUnixMs":18446744073709551616,"testOnly":false},)"),
      std::string::npos);
  EXPECT_NE(text.find(R"("secureSessionId":"sid","secureExpiresUnixMs":184467440737095516160,)"),
            std::string::npos);
}

}  // namespace
}  // namespace hv::authentication
