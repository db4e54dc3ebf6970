/*
 * Parses literal JSON texts into the signalling records and checks both the members read and the
 * refusals. Accepted texts are parsed in place and compared member by member. Refused texts stand
 * in tables of ReadCase rows, each pairing an input with the error text expected for it, and run
 * through expect_reads with the parser that parser() builds for one record type. The cases hold
 * the rules for missing keys, null, duplicate and unknown keys, and integer limits.
 */
#include "desktop/signaling/signal_records.hpp"

#include <gtest/gtest.h>

#include "testing/record_cases.hpp"

namespace hv::desktop {
namespace {

using core::parse_record;
using core::testing::ReadCase;

// The record type cannot be deduced from a string_view, so the lambda fixes it here and the table
// runner needs to pass only the text.
template <class T>
auto parser() {
  return [](std::string_view text) { return parse_record<T>(text); };
}

// Missing flags read as false, and key order does not matter. The capitalised "Mouse" is an
// unknown key, so it neither fails the parse nor sets mouse.
TEST(SignalRecords, PermissionFlagsDefaultToFalse) {
  EXPECT_EQ(parse_record<PermissionFlags>("{}").value(), PermissionFlags{});
  auto some = parse_record<PermissionFlags>(R"({"admin":true,"screen":true,"Mouse":true})");
  // The assertion ends the test before the members are reached through a result that holds an
  // error.
  ASSERT_TRUE(some.has_value()) << some.error().text;
  EXPECT_TRUE(some->screen && some->admin);
  EXPECT_FALSE(some->mouse || some->keyboard || some->files || some->clipboard || some->chat);
}

TEST(SignalRecords, InboxReplies) {
  // Three ways to have no request: the key is absent, it is null, or it occurs only inside an
  // unknown member. The last text also shows that blanks around the document are accepted.
  for (const char* empty : {"{}", R"({"request":null})", R"( {"other":{"request":1}} )"}) {
    SCOPED_TRACE(empty);
    auto inbox = parse_record<InboxBody>(empty);
    ASSERT_TRUE(inbox.has_value()) << inbox.error().text;
    EXPECT_FALSE(inbox->request.has_value());
  }
  auto inbox = parse_record<InboxBody>(
      R"({"request":{"viewerLabel":"Ayşe","requestId":"0f8fad5b-d9cb-469f-a165-70867728950e","createdUnixMs":340282366920938463463374607431768211455}})");
  ASSERT_TRUE(inbox.has_value()) << inbox.error().text;
  ASSERT_TRUE(inbox->request.has_value());
  EXPECT_EQ(inbox->request->viewer_label, "Ayşe");
  // Inverting a 128-bit zero sets every bit, which gives 2^128 - 1, the number in the text above.
  // C++ has no integer literal that large.
  EXPECT_EQ(inbox->request->created_unix_ms, ~static_cast<core::uint128>(0));

  // The argument is pasted in as raw JSON, so a caller that wants a string must supply the quotes:
  // "\"5\"" produces "createdUnixMs":"5".
  auto item = [](const std::string& created) {
    return R"({"request":{"requestId":"r","viewerLabel":"v","createdUnixMs":)" + created + "}}";
  };
  // The first row has no error text because zero is a valid time. Minus one is refused as an
  // integer out of range, but -0 and 1e3 count as floating point although their values are whole.
  // The long number is 2^128, one above the largest accepted value. A repeated null request is
  // still a duplicate, so keys must be tracked as seen and not by whether a value was stored.
  const ReadCase cases[] = {
      {item("0")},
      {item("\"5\""), "invalid type: string \"5\""},
      {item("-1"), "invalid value: integer `-1`"},
      {item("-0"), "invalid type: floating point `-0`"},
      {item("1.5"), "invalid type: floating point `1.5`"},
      {item("1e3"), "invalid type: floating point `1e3`"},
      {item("null"), "invalid type: null"},
      {item("340282366920938463463374607431768211456"), "invalid value: integer"},
      {R"({"request":{"requestId":"r","createdUnixMs":1}})", "missing field `viewerLabel`"},
      {R"({"request":{"requestId":"r","requestId":"r","viewerLabel":"v","createdUnixMs":1}})",
       "duplicate field `requestId`"},
      {R"({"request":[]})", "expected struct InboxItem"},
      {R"({"request":null,"request":null})", "duplicate field `request`"},
      {"[]", "expected struct InboxBody"},
      {item("1") + " }", "syntax error"},
  };
  core::testing::expect_reads(parser<InboxBody>(), cases);
}

TEST(SignalRecords, EnvelopeReplies) {
  // The second envelope has its keys in another order, empty strings, an unknown object and the
  // largest 64-bit number, 2^64 - 1. None of these may cause a refusal.
  auto list = parse_record<EnvelopeList>(
      R"({"envelopes":[{"seq":2,"nonceHex":"00","ciphertextHex":"ff"},{"ciphertextHex":"","nonceHex":"","seq":18446744073709551615,"x":{}}]})");
  ASSERT_TRUE(list.has_value()) << list.error().text;
  // The size must be certain before the elements are indexed below.
  ASSERT_EQ(list->envelopes.size(), 2u);
  EXPECT_EQ(list->envelopes[0].seq, 2u);
  EXPECT_EQ(list->envelopes[0].nonce_hex, "00");
  EXPECT_EQ(list->envelopes[1].seq, 18446744073709551615ull);
  // An empty array is a valid list, whereas a missing or null one is refused in the table below.
  EXPECT_TRUE(parse_record<EnvelopeList>(R"({"envelopes":[]})").value().envelopes.empty());
  EXPECT_TRUE(parse_record<channel::List>(R"({"envelopes":[]})").value().envelopes.empty());

  // Places the given envelope after a valid one, so a refusal has to come from the second element
  // and not just from the first.
  auto with = [](const std::string& envelope) {
    return R"({"envelopes":[{"seq":1,"nonceHex":"a","ciphertextHex":"b"},)" + envelope + "]}";
  };
  // The number 18446744073709551616 is 2^64, one too large for seq. In the last row the empty
  // envelope also lacks its fields, yet a syntax error is expected: the stray brace after the
  // document takes precedence over what the record misses.
  const ReadCase fetch[] = {
      {"{}", "missing field `envelopes`"},
      {R"({"envelopes":null})", "invalid type: null"},
      {R"({"envelopes":{}})", "invalid type: map"},
      {with(R"({"seq":-1,"nonceHex":"a","ciphertextHex":"b"})"), "invalid value: integer `-1`"},
      {with(R"({"seq":1.5,"nonceHex":"a","ciphertextHex":"b"})"), "floating point `1.5`"},
      {with(R"({"seq":18446744073709551616,"nonceHex":"a","ciphertextHex":"b"})"), "expected u64"},
      {with(R"({"seq":1,"ciphertextHex":"b"})"), "missing field `nonceHex`"},
      {with(R"({"seq":1,"seq":1,"nonceHex":"a","ciphertextHex":"b"})"), "duplicate field `seq`"},
      {with("null"), "expected struct WireEnvelope"},
      {with("{}") + "\n\n}", "syntax error"},
  };
  core::testing::expect_reads(parser<EnvelopeList>(), fetch);
  // The same wire shape read into the other list type; the refusals name Item and List instead of
  // WireEnvelope and EnvelopeList.
  core::testing::expect_reads(
      parser<channel::List>(),
      {{with("[]"), "expected struct Item"},
       {"null", "expected struct List"},
       {with(R"({"seq":"1","nonceHex":"a","ciphertextHex":"b"})"), "invalid type: string \"1\""}});
}

// Separates two outcomes of a missing key: plain members take a default such as an empty string,
// zero or all flags false, while optional members stay empty.
TEST(SignalRecords, DefaultsAndOptionals) {
  auto create = parse_record<CreateBody>(R"({"requestId":"r1","remoteDesktopReady":true})");
  ASSERT_TRUE(create.has_value()) << create.error().text;
  EXPECT_EQ(create->claim_secret, "");
  EXPECT_TRUE(create->remote_desktop_ready);

  auto status = parse_record<StatusBody>(R"({"found":true})");
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_EQ(status->status, "");
  EXPECT_FALSE(status->session_token.has_value());
  auto token = parse_record<StatusBody>(R"({"found":true,"status":"accepted","sessionToken":"t"})");
  ASSERT_TRUE(token.has_value());
  // An empty optional compares unequal to any text, so this also proves that the token is present.
  EXPECT_EQ(token->session_token, "t");

  // An empty object is a complete DecisionBody, since no member of it is required.
  auto decision = parse_record<DecisionBody>("{}");
  ASSERT_TRUE(decision.has_value()) << decision.error().text;
  EXPECT_FALSE(decision->session_id.has_value());
  EXPECT_FALSE(decision->relay_ticket.has_value());
  EXPECT_EQ(decision->expires_unix_ms, 0u);
  EXPECT_EQ(decision->permissions, PermissionFlags{});
  // A key differing only in letter case is unknown and skipped.
  auto cased = parse_record<DecisionBody>(R"({"SessionId":"s","permissions":{}})");
  ASSERT_TRUE(cased.has_value());
  EXPECT_FALSE(cased->session_id.has_value());
  // For an optional member an explicit null reads the same as a missing key, as relayTicket shows.
  // The flags not named in permissions stay false.
  auto full = parse_record<DecisionBody>(
      R"({"sessionId":"s","relayTicket":null,"expiresUnixMs":340282366920938463463374607431768211455,"permissions":{"screen":true,"chat":true}})");
  ASSERT_TRUE(full.has_value()) << full.error().text;
  EXPECT_EQ(full->session_id, "s");
  EXPECT_FALSE(full->relay_ticket.has_value());
  EXPECT_EQ(full->expires_unix_ms, ~static_cast<core::uint128>(0));
  EXPECT_TRUE(full->permissions.screen && full->permissions.chat && !full->permissions.mouse);

  // The unknown array "x" is skipped together with the object nested in it, and the session
  // without permissions gets all flags false.
  auto redeem = parse_record<RedeemBody>(
      R"({"session":{"sessionId":"s","expiresUnixMs":5},"relayTicket":"rt","x":[{"y":null}]})");
  ASSERT_TRUE(redeem.has_value()) << redeem.error().text;
  EXPECT_EQ(redeem->session.session_id, "s");
  EXPECT_EQ(redeem->session.expires_unix_ms, 5u);
  EXPECT_EQ(redeem->session.permissions, PermissionFlags{});
  EXPECT_EQ(redeem->relay_ticket, "rt");

  auto open = parse_record<SessionStatusBody>(R"({"found":true})");
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->session.has_value());
  // A session that is present but not open must stay distinct from no session at all, so presence
  // is asserted before the flag is read.
  auto flagged = parse_record<SessionStatusBody>(R"({"session":{"open":false},"found":true})");
  ASSERT_TRUE(flagged.has_value());
  ASSERT_TRUE(flagged->session.has_value());
  EXPECT_FALSE(flagged->session->open);

  auto hs = parse_record<HandshakeBody>(R"({"clientPublicHex":"ab","viewerPublicHex":null})");
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->client_public_hex, "ab");
  EXPECT_FALSE(hs->viewer_public_hex.has_value());

  EXPECT_EQ(parse_record<ErrorBody>(R"( {"code":"rate_limited"} )").value().code, "rate_limited");
  EXPECT_EQ(parse_record<LoginBody>(R"({"token":"t"})").value().token, "t");
  // The two flags have opposite values, so a mix-up between them would fail the test.
  auto lookup = parse_record<LookupResponse>(R"({"online":false,"found":true})");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_TRUE(lookup->found);
  EXPECT_FALSE(lookup->online);
}

TEST(SignalRecords, Refusals) {
  // A default stands in only for a missing key: claimSecret may be left out, but null is refused.
  // Flags accept neither 1 nor "true". The three syntax rows cover trailing text, an unclosed
  // object and empty input.
  const ReadCase create[] = {
      {R"({"requestId":"r"})", "missing field `remoteDesktopReady`"},
      {R"({"remoteDesktopReady":true})", "missing field `requestId`"},
      {R"({"requestId":"r","claimSecret":null,"remoteDesktopReady":true})", "invalid type: null"},
      {R"({"requestId":"r","requestId":"r","remoteDesktopReady":true})",
       "duplicate field `requestId`"},
      {R"({"requestId":"r","remoteDesktopReady":"true"})", "invalid type: string \"true\""},
      {R"({"requestId":"r","remoteDesktopReady":1})", "invalid type: integer `1`"},
      {R"({"requestId":5,"remoteDesktopReady":true})", "invalid type: integer `5`"},
      {R"([])", "expected struct CreateBody"},
      {R"({"requestId":"r","remoteDesktopReady":true}x)", "syntax error"},
      {R"({"requestId":"r","remoteDesktopReady":true)", "syntax error"},
      {"", "syntax error"},
      {core::testing::nested_unknown(R"("requestId":"r","remoteDesktopReady":true)", 127),
       "recursion limit"},
  };
  core::testing::expect_reads(parser<CreateBody>(), create);

  const ReadCase status[] = {
      {R"({"status":"pending"})", "missing field `found`"},
      {R"({"found":true,"found":true})", "duplicate field `found`"},
      {R"({"found":true,"status":null})", "invalid type: null"},
      {R"({"found":true,"sessionToken":1})", "invalid type: integer `1`"},
  };
  core::testing::expect_reads(parser<StatusBody>(), status);

  // Permissions may be absent but not null, and an array is not taken as a list of flags. Even 1.0
  // is refused for the expiry, and a second document after the first is a syntax error.
  const ReadCase decision[] = {
      {R"({"permissions":null})", "expected struct PermissionFlags"},
      {R"({"permissions":[true]})", "expected struct PermissionFlags"},
      {R"({"permissions":{"screen":1}})", "invalid type: integer `1`"},
      {R"({"permissions":{"screen":true,"screen":true}})", "duplicate field `screen`"},
      {R"({"expiresUnixMs":null})", "invalid type: null"},
      {R"({"expiresUnixMs":"5"})", "invalid type: string \"5\""},
      {R"({"expiresUnixMs":-1})", "invalid value: integer `-1`"},
      {R"({"expiresUnixMs":1.0})", "invalid type: floating point `1.0`"},
      {R"({"expiresUnixMs":1e3})", "invalid type: floating point `1e3`"},
      {R"({"expiresUnixMs":340282366920938463463374607431768211456})",
       "invalid value: integer `340282366920938463463374607431768211456`"},
      {R"({"sessionId":"a","sessionId":"a"})", "duplicate field `sessionId`"},
      {R"({"sessionId":"a"}  {})", "syntax error"},
  };
  core::testing::expect_reads(parser<DecisionBody>(), decision);

  // Here the session is required, so null is refused as a wrong type and not read as none.
  const ReadCase redeemed[] = {
      {R"({"session":{"sessionId":"s"}})", "missing field `expiresUnixMs`"},
      {R"({"relayTicket":"t"})", "missing field `session`"},
      {R"({"session":null})", "expected struct RedeemedBody"},
      {R"({"session":{"sessionId":"s","expiresUnixMs":1},"relayTicket":7})",
       "invalid type: integer `7`"},
  };
  core::testing::expect_reads(parser<RedeemBody>(), redeemed);

  // An empty session object is not the same as none: it is read and lacks "open". The null session
  // in the last row passes, leaving only the missing "found" to be reported.
  const ReadCase others[] = {
      {R"({"found":true,"session":{}})", "missing field `open`"},
      {R"({"found":true,"session":{"open":null}})", "invalid type: null"},
      {R"({"session":null})", "missing field `found`"},
  };
  core::testing::expect_reads(parser<SessionStatusBody>(), others);
  // Unlike in DecisionBody, permissions has no default here and must be given.
  core::testing::expect_reads(parser<PermissionsUpdateBody>(),
                              {
                                  {"{}", "missing field `permissions`"},
                                  {R"({"permissions":null})", "expected struct PermissionFlags"},
                              });
  core::testing::expect_reads(parser<ErrorBody>(),
                              {{"{}", "missing field `code`"}, {R"({"code":null})", "null"}});
  core::testing::expect_reads(parser<LoginBody>(), {{"{}", "missing field `token`"}});
  core::testing::expect_reads(parser<LookupResponse>(),
                              {{R"({"found":true})", "missing field `online`"},
                               {R"({"found":true,"online":"no"})", "invalid type"}});
  core::testing::expect_reads(parser<HandshakeBody>(),
                              {{R"({"clientPublicHex":1})", "invalid type: integer `1`"},
                               {"null", "expected struct HandshakeBody"}});
}

}  // namespace
}  // namespace hv::desktop
