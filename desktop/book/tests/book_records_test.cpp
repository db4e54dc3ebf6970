/*
 * Checks the address book's JSON in both directions, the viewer state's JSON as written, and the
 * words that stand for the status enums. Written forms are compared with literal text, so a
 * changed key order, indent or default shows up as a failure. `kGoldenBook` and `golden_book` hold
 * the same book as text and as a value, and a change to one needs the matching change in the
 * other. Inputs that must be refused are kept in tables that pair the text with its expected error
 * and are run through `expect_reads`.
 */
#include "desktop/book/book_records.hpp"

#include <gtest/gtest.h>

#include "testing/record_cases.hpp"

namespace hv::desktop {
namespace {

using core::testing::ReadCase;

// The first attempt time is 2^64, one more than an unsigned 64-bit integer can hold, so narrowing
// the number anywhere on the way in or out breaks the comparison. The device name needs its quotes
// escaped, while the "ö" stands unescaped. An unset request ID is written as null.
constexpr const char* kGoldenBook = R"({
  "version": 1,
  "username": "operatör",
  "deviceName": "Masa \"1\"",
  "password": "",
  "entries": [
    {
      "displayId": "123456789",
      "name": "Ofis",
      "favorite": true,
      "lastAttemptUnixMs": 18446744073709551616,
      "lastStatus": "requestPending",
      "activeRequestId": "0f8fad5b-d9cb-469f-a165-70867728950e"
    },
    {
      "displayId": "987654321",
      "name": "",
      "favorite": false,
      "lastAttemptUnixMs": 0,
      "lastStatus": "saved",
      "activeRequestId": null
    }
  ]
})";

ViewerBook golden_book() {
  ViewerBook b;
  b.version = 1;
  b.username = "operatör";
  b.device_name = "Masa \"1\"";
  // The cast has to come before the shift: shifting a 64-bit or narrower integer by 64 is
  // undefined, while in 128 bits it gives 18446744073709551616, the number in the text.
  DeviceEntry office{"123456789",
                     "Ofis",
                     true,
                     static_cast<core::uint128>(1) << 64,
                     PeerStatus::RequestPending,
                     "0f8fad5b-d9cb-469f-a165-70867728950e",
                     std::nullopt};
  DeviceEntry saved{"987654321", "", false, 0, PeerStatus::Saved, std::nullopt, std::nullopt};
  b.entries = {office, saved};
  return b;
}

TEST(BookRecords, WritesThePrettyFileForm) {
  EXPECT_EQ(write_viewer_book(golden_book()), kGoldenBook);
  auto back = parse_viewer_book(kGoldenBook);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, golden_book());

  // With only the user name set, the default version 1 and the empty strings are still written,
  // and an empty list stays on one line as `[]`.
  ViewerBook empty;
  empty.username = "u";
  EXPECT_EQ(write_viewer_book(empty),
            "{\n  \"version\": 1,\n  \"username\": \"u\",\n  \"deviceName\": \"\",\n"
            "  \"password\": \"\",\n  \"entries\": []\n}");
}

// The keys come in another order than the writer's, and `password`, `name` and `activeRequestId`
// are absent, which gives empty strings and an unset ID. The unknown `extra` holds nested values
// that must be skipped as a whole. Version 2 is handed back as read, so the parser itself does not
// limit the version to 1.
TEST(BookRecords, ReadsOptionalKeysAndSkipsUnknownOnes) {
  auto book = parse_viewer_book(
      R"({"extra":{"a":[1,2]},"entries":[{"lastStatus":"sessionOpen","lastAttemptUnixMs":7,"favorite":false,"displayId":"123456789","note":null}],"deviceName":"d","username":"u","version":2})");
  ASSERT_TRUE(book.has_value()) << book.error().text;
  EXPECT_EQ(book->version, 2u);
  EXPECT_EQ(book->password, "");
  ASSERT_EQ(book->entries.size(), 1u);
  EXPECT_EQ(book->entries[0].name, "");
  EXPECT_FALSE(book->entries[0].active_request_id.has_value());
  EXPECT_EQ(book->entries[0].last_status, PeerStatus::SessionOpen);
  // What was skipped is not written again; the password is.
  EXPECT_EQ(write_viewer_book(*book).find("extra"), std::string::npos);
  EXPECT_NE(write_viewer_book(*book).find("\"password\": \"\""), std::string::npos);
}

TEST(BookRecords, PinnedHostKeyIsWrittenOnlyWhenSetAndReadBack) {
  ViewerBook book = golden_book();
  book.entries[1].host_key_hex = std::string(64, 'a');
  const std::string text = write_viewer_book(book);
  // Only the pinned entry carries the member, after the members every reader knows.
  EXPECT_EQ(text.find("hostKeyHex"), text.rfind("hostKeyHex"));
  // The comparison above would also hold if the member were missing, as both searches would return
  // `npos`. This one proves that it is there, directly after the request ID and at the indent of
  // an entry's members.
  EXPECT_NE(
      text.find("\"activeRequestId\": null,\n      \"hostKeyHex\": \"" + std::string(64, 'a')),
      std::string::npos);
  auto back = parse_viewer_book(text);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, book);

  // Both pieces are left open: `head` ends inside the entries array and `entry` before its closing
  // brace, so each case can add its own `hostKeyHex` and then close the text.
  const std::string head = R"({"version":1,"username":"u","deviceName":"d","entries":[)";
  const std::string entry =
      R"({"displayId":"123456789","favorite":true,"lastAttemptUnixMs":1,"lastStatus":"saved")";
  const ReadCase cases[] = {
      {head + entry + R"(,"hostKeyHex":5}]})", "invalid type: integer `5`"},
      {head + entry + R"(,"hostKeyHex":"a","hostKeyHex":"b"}]})", "duplicate field `hostKeyHex`"},
  };
  core::testing::expect_reads(parse_viewer_book, cases);
  // Null reads the same as an absent key for this member, unlike `name` and `password`, where null
  // is refused.
  auto unpinned = parse_viewer_book(head + entry + R"(,"hostKeyHex":null}]})");
  ASSERT_TRUE(unpinned.has_value()) << unpinned.error().text;
  EXPECT_FALSE(unpinned->entries[0].host_key_hex.has_value());
}

TEST(BookRecords, Refusals) {
  const std::string head = R"("version":1,"username":"u","deviceName":"d")";
  // The caller supplies the entry's own braces, which lets a case put something other than an
  // object, such as `null`, in the entry's place.
  auto with_entry = [&](const std::string& entry) {
    return "{" + head + R"(,"entries":[)" + entry + "]}";
  };
  // `lastStatus` is left out on purpose: closed as it stands, this text gives the missing-field
  // case, and the other cases that use it append a status first.
  const std::string entry_base = R"("displayId":"123456789","favorite":true,"lastAttemptUnixMs":1)";
  // Some refusals sit right at an edge. 4294967296 is 2^32, one above the largest u32. A repeated
  // key is refused even when both values are equal, as with `favorite` and `version`. Keys that
  // may be absent, such as `name` and `password`, still may not be null. A stray comma after the
  // closing brace and a byte-order mark before the opening one each refuse the whole text.
  const ReadCase cases[] = {
      {with_entry("{" + entry_base + R"(,"lastStatus":"idle"})"),
       "unknown variant `idle`, expected one of `saved`"},
      {with_entry(
           R"({"displayId":"1","favorite":true,"lastAttemptUnixMs":-1,"lastStatus":"saved"})"),
       "invalid value: integer `-1`"},
      {with_entry(
           R"({"displayId":"1","favorite":true,"lastAttemptUnixMs":1.5,"lastStatus":"saved"})"),
       "invalid type: floating point `1.5`"},
      {with_entry(
           R"({"displayId":"1","favorite":"true","lastAttemptUnixMs":1,"lastStatus":"saved"})"),
       "invalid type: string \"true\""},
      {with_entry("{" + entry_base + "}"), "missing field `lastStatus`"},
      {with_entry("{" + entry_base + R"(,"lastStatus":"saved","activeRequestId":5})"),
       "invalid type: integer `5`"},
      {with_entry("{" + entry_base + R"(,"lastStatus":"saved","name":null})"),
       "invalid type: null"},
      {with_entry("{" + entry_base + R"(,"lastStatus":"saved","favorite":true})"),
       "duplicate field `favorite`"},
      {with_entry("null"), "expected struct DeviceEntry"},
      {"{" + head + R"(,"entries":null})", "invalid type: null"},
      {"{" + head + R"(,"entries":{}})", "invalid type: map"},
      {"{" + head + "}", "missing field `entries`"},
      {R"({"version":4294967296,"username":"u","deviceName":"d","entries":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":"1","username":"u","deviceName":"d","entries":[]})", "invalid type: string"},
      {R"({"version":1,"version":1,"username":"u","deviceName":"d","entries":[]})",
       "duplicate field `version`"},
      {R"({"version":1,"username":"u","deviceName":"d","password":null,"entries":[]})",
       "invalid type: null"},
      {"{" + head + R"(,"entries":[]} ,)", "syntax error"},
      {"\xEF\xBB\xBF{" + head + R"(,"entries":[]})", "byte-order mark"},
      {core::testing::nested_unknown(head + R"(,"entries":[])", 127), "recursion limit"},
  };
  core::testing::expect_reads(parse_viewer_book, cases);
}

// Members not set here are expected at their defaults, so this also fixes those: `signalingReady`
// starts true, the other flags false, and unset optional values appear as null. The spaces in the
// display ID are written as given.
TEST(BookRecords, ViewerStateCompactForm) {
  ViewerState s;
  s.username = "u";
  s.device_name = "d";
  s.status = ViewerStatus::RequestExpired;
  s.recent = {{"123 456 789", "Ofis", true, PeerStatus::RequestCancelled, 42, "0123456789abcdef"}};
  EXPECT_EQ(
      viewer_state_to_json(s),
      R"({"username":"u","deviceName":"d","hasPassword":false,"status":"requestExpired",)"
      R"("recent":[{"displayId":"123 456 789","name":"Ofis","favorite":true,"lastStatus":"requestCancelled","lastAttemptUnixMs":42,"hostFingerprint":"0123456789abcdef"}],)"
      R"("favorites":[],"signalingReady":true,"remoteDesktopReady":false,"sessionId":null,"sessionExpiresUnixMs":0,)"
      R"("channelEncrypted":false,"screenSharing":false,"mouseEnabled":false,"keyboardEnabled":false,)"
      R"("filesEnabled":false,"clipboardEnabled":false,"chatEnabled":false,"adminEnabled":false,)"
      R"("captureResolution":"automatic","captureFps":"automatic","captureMonitor":"primary",)"
      R"("hostFingerprint":null,"hostFirstContact":false,"sessionEnd":null})");
  // `sessionEnd` is the last key, so checking the end of the text is enough to show null giving
  // way to a word.
  s.session_end = SessionEnd::Lost;
  EXPECT_TRUE(viewer_state_to_json(s).ends_with(R"("sessionEnd":"lost"})"));
}

// Each index is cast straight to the enum, so a value inserted or moved in the middle shifts the
// later words and fails. The two status enums are not interchangeable by number: 12 is
// `requestCancelled` for a peer but `sessionOpen` for the viewer. The loops run over the tables,
// so a value added at the end is covered only once its word is added here.
TEST(BookRecords, StatusWordsInDeclarationOrder) {
  const char* peer[] = {
      "saved",          "notDispatched",  "unreachable",      "notFound",        "offline",
      "online",         "requestPending", "requestAccepted",  "requestRejected", "requestBusy",
      "requestExpired", "requestClosed",  "requestCancelled", "sessionOpen",     "hostKeyRefused"};
  for (std::size_t i = 0; i < std::size(peer); ++i) {
    EXPECT_EQ(peer_status_name(static_cast<PeerStatus>(i)), peer[i]);
  }
  const char* viewer[] = {
      "idle",           "notDispatched",  "unreachable",     "notFound",        "offline",
      "online",         "requestPending", "requestAccepted", "requestRejected", "requestBusy",
      "requestExpired", "requestClosed",  "sessionOpen",     "hostKeyRefused"};
  for (std::size_t i = 0; i < std::size(viewer); ++i) {
    EXPECT_EQ(viewer_status_name(static_cast<ViewerStatus>(i)), viewer[i]);
  }
  const char* ends[] = {"local", "remote", "lost", "expired"};
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    EXPECT_EQ(session_end_name(static_cast<SessionEnd>(i)), ends[i]);
  }
}

}  // namespace
}  // namespace hv::desktop
