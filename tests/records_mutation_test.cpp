// Random byte flips, insertions and truncations of valid documents, run through every
// record reader: each must refuse or accept cleanly, and an accepted record must come
// back unchanged after writing and reading it again.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "desktop/book/book_records.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/link/link_records.hpp"
#include "desktop/signaling/signal_records.hpp"
#include "input_control/events.hpp"
#include "screen_capture/capture_settings.hpp"

namespace hv::desktop {
namespace {

// Builds a table of record readers, each paired with one valid document, and feeds them a stream
// of damaged copies. The helpers below wrap differently shaped parsers into one accept-or-refuse
// function, and where a writer exists they also check that an accepted record survives a second
// reading. The test at the end first proves that the undamaged document is accepted, then draws
// mutants from a single random engine shared by the whole table. Expectations inside the wrapped
// readers report straight to the running test, so the returned flag serves only the count of
// accepted mutants.
struct Target {
  const char* name;
  std::string golden;
  // Reads one document; true when accepted. Checks what it can about the result.
  std::function<bool(std::string_view)> read;
};

// A reader whose accepted records must survive writing and reading again.
template <class Parse, class Write>
Target round_trip(const char* name, std::string golden, Parse parse, Write write) {
  // The lambda copies both callables because the Target outlives this call. The text it gets is a
  // view that may point into a temporary mutant, so nothing may hold on to it after the read.
  return {name, std::move(golden), [parse, write](std::string_view text) {
            auto first = parse(text);
            if (!first) return false;
            auto again = parse(write(*first));
            // EXPECT rather than ASSERT: a fatal assertion returns void, which a lambda returning
            // bool cannot do. Hence the separate check before the second result is dereferenced.
            EXPECT_TRUE(again.has_value()) << text;
            if (again) {
              EXPECT_TRUE(*again == *first) << text;
            }
            return true;
          }};
}

// For records checked for acceptance alone, with no comparison after rewriting. T cannot be
// deduced from the arguments, so each call names it.
template <class T>
Target read_only(const char* name, std::string golden) {
  return {name, std::move(golden),
          [](std::string_view text) { return core::parse_record<T>(text).has_value(); }};
}

// For readers that take an already parsed JSON value: text that is not JSON is refused before the
// reader runs, so only well-formed mutants exercise it.
template <class FromValue>
Target from_value(const char* name, std::string golden, FromValue read) {
  return {name, std::move(golden), [read](std::string_view text) {
            auto v = core::parse_json(text);
            return v && read(*v).has_value();
          }};
}

// Out-of-range floats read as infinities, which are written as null: those mouse events
// are checked for a clean read only.
Target mouse_target(const char* name, std::string golden) {
  return {name, std::move(golden), [](std::string_view text) {
            auto e = input_control::parse_mouse_event(text);
            if (!e) return false;
            // Both coordinates must be finite, since one null is enough to spoil the comparison.
            // An event that skips it still counts as accepted.
            if (std::isfinite(e->x) && std::isfinite(e->y)) {
              auto again = input_control::parse_mouse_event(input_control::mouse_event_to_json(*e));
              EXPECT_TRUE(again && *again == *e) << text;
            }
            return true;
          }};
}

// Order matters for reproducing a failure: the targets share one random stream, so adding,
// removing or moving one changes the mutants of those after it. Every document must be non-empty
// and accepted as it stands, including edge values such as the sequence number
// 18446744073709551615, the largest that 64 bits hold.
std::vector<Target> targets() {
  // Used alone and also spliced into two larger bodies, so a change here alters three documents.
  const std::string permissions =
      R"({"screen":true,"mouse":false,"keyboard":true,"files":false,"clipboard":true,"chat":false,"admin":true})";
  return {
      round_trip(
          "CaptureSettings",
          R"({"resolution":"p1080","fps":"f30","quality":55,"scalePercent":75,"monitor":"2"})",
          screen_capture::parse_capture_settings, screen_capture::capture_settings_to_json),
      mouse_target("MouseEvent wheel",
                   R"({"type":"wheel","x":0.5,"y":0.25,"delta":-120,"extra":[1,{"a":null}]})"),
      mouse_target("MouseEvent drag", R"({"y":1,"type":"drag","down":true,"x":0})"),
      round_trip(
          "KeyboardEvent",
          R"({"type":"keyDown","code":"KeyA","key":"a","ctrl":true,"alt":false,"shift":true,"meta":false})",
          input_control::parse_keyboard_event, input_control::keyboard_event_to_json),
      round_trip("KeyboardEvent text", R"({"text":"merhaba \u00fc\n","type":"text"})",
                 input_control::parse_keyboard_event, input_control::keyboard_event_to_json),
      from_value("MouseEvent value", R"({"type":"move","x":1,"y":0.5})",
                 input_control::mouse_event_from_value),
      from_value("KeyboardEvent value", R"({"type":"keyUp","code":"Enter"})",
                 input_control::keyboard_event_from_value),
      round_trip("AuthMessage", R"({"username":"yönetici","password":"p\"w"})", parse_auth_message,
                 auth_message_to_json),
      read_only<PermissionFlags>("PermissionFlags", permissions),
      read_only<InboxBody>(
          "InboxBody",
          R"({"request":{"requestId":"0f8fad5b-d9cb-469f-a165-70867728950e","viewerLabel":"Ayşe","createdUnixMs":1700000000000}})"),
      read_only<EnvelopeList>(
          "EnvelopeList",
          R"({"envelopes":[{"seq":2,"nonceHex":"000102030405060708090a0b","ciphertextHex":"ff00"},{"seq":3,"nonceHex":"","ciphertextHex":""}]})"),
      read_only<channel::List>(
          "List",
          R"({"envelopes":[{"seq":18446744073709551615,"nonceHex":"00","ciphertextHex":"ff"}]})"),
      read_only<CreateBody>("CreateBody",
                            R"({"requestId":"r-1","claimSecret":"s","remoteDesktopReady":true})"),
      read_only<StatusBody>("StatusBody",
                            R"({"found":true,"status":"accepted","sessionToken":"t"})"),
      read_only<DecisionBody>(
          "DecisionBody",
          R"({"sessionId":"s","relayTicket":"t","expiresUnixMs":1700000000000,"permissions":)" +
              permissions + "}"),
      read_only<PermissionsUpdateBody>("PermissionsUpdateBody",
                                       R"({"permissions":)" + permissions + "}"),
      read_only<RedeemBody>(
          "RedeemBody",
          R"({"session":{"sessionId":"s","expiresUnixMs":340282366920938463463374607431768211455,"permissions":{"screen":true}},"relayTicket":null})"),
      read_only<SessionStatusBody>("SessionStatusBody",
                                   R"({"found":true,"session":{"open":true}})"),
      read_only<ErrorBody>("ErrorBody", R"({"code":"not_found","message":"x"})"),
      read_only<LoginBody>("LoginBody", R"({"token":"abc"})"),
      read_only<LookupResponse>("LookupResponse", R"({"found":true,"online":false})"),
      read_only<HandshakeBody>("HandshakeBody",
                               R"({"clientPublicHex":"00ff","viewerPublicHex":null})"),
      round_trip("ViewerBook",
                 R"({
  "version": 1,
  "username": "u",
  "deviceName": "d",
  "password": "p",
  "entries": [
    {
      "displayId": "123456789",
      "name": "Ofis",
      "favorite": true,
      "lastAttemptUnixMs": 1700000000000,
      "lastStatus": "requestPending",
      "activeRequestId": "abc"
    }
  ]
})",
                 parse_viewer_book, write_viewer_book),
      round_trip(
          "DirListing",
          R"({"requestId":"r","path":"/p","parent":null,"entries":[{"name":"n","path":"/p/n","isDir":false,"size":10,"modifiedMs":2}],"truncated":false,"error":"e"})",
          [](std::string_view t) { return core::parse_record<DirListing>(t); },
          [](const DirListing& l) { return payload_text(l); }),
  };
}

// One mutant of `doc`: a few byte changes, an insertion, or a truncation.
std::string mutate(const std::string& doc, std::mt19937_64& rng) {
  std::string out = doc;
  // Gives an index from 0 to n - 1; n must not be zero, as the remainder would then be undefined.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Structural characters, number parts and escape letters, then a control character, a byte that
  // is never valid in UTF-8 and the first byte of a two-byte sequence.
  static constexpr char kInteresting[] = "{}[]\",:0-1.e\\ntu \x01\xff\xc3";
  switch (pick(4)) {
    case 0:  // truncation
      // The new length is below the old one, so at least one byte goes, and the result may be
      // empty.
      out.resize(pick(out.size()));
      break;
    case 1:  // random bytes
      // The count is drawn once, in the initialiser, and gives one to three changes. Positions may
      // repeat, and the empty check keeps pick from getting zero.
      for (std::size_t i = 0, n = 1 + pick(3); i < n && !out.empty(); ++i) {
        out[pick(out.size())] = static_cast<char>(rng());
      }
      break;
    case 2:  // JSON-shaped bytes, more likely to reach the record readers
      for (std::size_t i = 0, n = 1 + pick(2); i < n && !out.empty(); ++i) {
        // The - 1 leaves out the array's terminating zero.
        out[pick(out.size())] = kInteresting[pick(sizeof kInteresting - 1)];
      }
      break;
    default:  // insertion
      // The + 1 allows the position after the last byte: a 10-byte document has 11 places to
      // insert.
      out.insert(pick(out.size() + 1), 1, kInteresting[pick(sizeof kInteresting - 1)]);
      break;
  }
  // A replacement can equal the byte it replaces, so a mutant may be identical to the document and
  // rightly accepted.
  return out;
}

TEST(RecordsMutation, RandomFlipsAndTruncations) {
  constexpr std::size_t kTotal = 100000;
  const auto all = targets();
  // Rounded up so that the total cannot fall short: 24 targets get (100000 + 23) / 24 = 4167
  // mutants each, 100008 in all, where rounding down would give 99984.
  const std::size_t per_target = (kTotal + all.size() - 1) / all.size();
  // A fixed seed makes repeated runs of one build try the same mutants.
  std::mt19937_64 rng(0x5eed'4101);
  std::size_t total = 0;
  for (const auto& target : all) {
    SCOPED_TRACE(target.name);
    // Without this, a reader that refuses everything would pass unnoticed, as refusals are what
    // the loop expects.
    ASSERT_TRUE(target.read(target.golden)) << "golden document refused";
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < per_target; ++i) {
      // The temporary mutant lives until the end of this condition, long enough for the reader's
      // view of it.
      if (target.read(mutate(target.golden, rng))) ++accepted;
      ++total;
    }
    // Most mutants are refused; some (a changed letter inside a text) still read.
    EXPECT_LT(accepted, per_target) << "no mutant refused";
  }
  EXPECT_GE(total, 100000u);
}

}  // namespace
}  // namespace hv::desktop
