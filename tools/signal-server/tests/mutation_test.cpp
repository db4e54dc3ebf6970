// Feeds mutated copies of valid request bodies to every endpoint: whatever arrives, the
// server answers with a status and a JSON body (an error word for refusals) and keeps
// working. Run under the sanitizer preset as well.
#include <gtest/gtest.h>

#include <set>

#include "authentication/records.hpp"
#include "core/json.hpp"
#include "testing/test_host.hpp"
#include "tools/signal-server/service.hpp"

namespace hv::signal_server {
namespace {

using core::JsonValue;

// Works on its own copy and applies one to four random edits, each to the result of the one
// before. The edits depend only on `random` and the input, so a fixed seed repeats the same
// bodies. The result can still be valid JSON, or even equal to the input.
std::string mutate(std::string s, core::SeededRandom& random) {
  // A number from 0 to n - 1, or 0 when n is 0. The four bytes are put together in a fixed order,
  // so the value does not depend on the machine's byte order.
  auto pick = [&](std::size_t n) {
    std::uint8_t b[4];
    random.fill(b);
    const std::uint32_t v = static_cast<std::uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 |
                            static_cast<std::uint32_t>(b[3]) << 24;
    return n == 0 ? 0 : v % n;
  };
  // Pieces that upset a JSON reader: unbalanced structure, a stray quote or backslash, 1e400
  // beyond the range of a double, an integer far beyond 64 bits, and an escaped NUL written as six
  // characters. The byte 0xff never occurs in UTF-8, and 0xc3 is a lead byte that needs a
  // continuation byte.
  static constexpr std::string_view kInserts[] = {"{",
                                                  "}",
                                                  "[",
                                                  "]",
                                                  "\"",
                                                  "\\",
                                                  ",",
                                                  ":",
                                                  "0",
                                                  "-1",
                                                  "1e400",
                                                  "null",
                                                  "true",
                                                  "\\u0000",
                                                  "\xff",
                                                  "\xc3",
                                                  "99999999999999999999999999999999999999999"};
  const int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits; ++i) {
    // The end of the string is a possible position, so an insert can append. The edits that need
    // an existing byte test `at < s.size()` and otherwise do nothing, which also covers an empty
    // string.
    const std::size_t at = pick(s.size() + 1);
    switch (pick(5)) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(pick(256));
        break;
      case 1:
        // erase stops at the end of the string, so a count reaching past it is harmless.
        if (at < s.size()) s.erase(at, 1 + pick(8));
        break;
      case 2:
        s.insert(at, kInserts[pick(std::size(kInserts))]);
        break;
      case 3:
        // `at` is at most the current size, so this only ever cuts; 0 leaves an empty body.
        s.resize(at);
        break;
      case 4:
        // Repeats up to 15 bytes in place: "abcd" with position 1 and length 2 becomes "abcbcd".
        // substr returns a separate string, so the insert does not read from the text it is
        // moving.
        if (at < s.size()) s.insert(at, s.substr(at, pick(16)));
        break;
    }
  }
  return s;
}

// Sends 400 rounds of 13 bodies, 5200 requests, to one service, so state left behind by one
// request is there for the next. The test never advances the fake clock, so the timestamps in the
// bodies do not age while it runs.
TEST(SignalServerMutation, MutatedBodiesGetAnAnswerAndNeverCrash) {
  core::FakeClock clock;
  core::SeededRandom service_random(1);
  ServiceOptions options;
  options.users = {{"ayse", "pw"}};
  SignalService service(options, clock, service_random);
  testing::TestHost host(1);
  // Calls the service directly, without a socket or an HTTP parser in between.
  auto call = [&](std::string method, std::string target, std::string body) {
    return service.handle(HttpCall{std::move(method), std::move(target), {}, std::move(body), {}});
  };

  // A live request and session to aim the mutated bodies at.
  ASSERT_EQ(call("POST", "/v1/signaling/inbox",
                 authentication::write_presence_proof(host.presence(clock.unix_ms())))
                .status,
            200);
  auto created =
      *core::parse_json(call("POST", "/v1/signaling/requests",
                             R"({"displayId":")" + host.display_id() + R"(","viewerLabel":"op"})")
                            .body);
  // The ids chain the setup together: the request id goes into the host's decision, and the reply
  // to that decision gives the session id used in the targets below.
  const std::string request_id = created.find("requestId")->text();
  auto decision = authentication::signed_decision_to_value(
      host.decision(request_id, "accept", clock.unix_ms()));
  decision->set("permissions", JsonValue::object().set("screen", JsonValue::boolean(true)));
  auto accepted =
      *core::parse_json(call("POST", "/v1/signaling/respond", core::write_json(*decision)).body);
  const std::string session_id = accepted.find("sessionId")->text();
  auto permissions = authentication::presence_proof_to_value(host.presence(clock.unix_ms()));
  permissions->set("permissions", JsonValue::object().set("chat", JsonValue::boolean(true)));

  struct Seed {
    std::string target;
    std::string body;
  };
  // Only the bodies are mutated; the targets stay intact so that the calls keep aiming at their
  // endpoints. Each round starts again from these texts, so damage does not add up beyond the four
  // edits of one mutation.
  const Seed seeds[] = {
      {"/v1/signaling/inbox", authentication::write_presence_proof(host.presence(clock.unix_ms()))},
      {"/v1/devices/presence",
       authentication::write_presence_proof(host.presence(clock.unix_ms()))},
      {"/v1/devices/offline",
       core::write_json(*authentication::offline_notice_to_value(host.offline(clock.unix_ms())))},
      {"/v1/devices/lookup", R"({"displayId":")" + host.display_id() + R"("})"},
      {"/v1/signaling/requests",
       R"({"displayId":")" + host.display_id() + R"(","operatorToken":"","viewerLabel":"op"})"},
      {"/v1/signaling/respond", core::write_json(*decision)},
      {"/v1/auth/login", R"({"password":"pw","username":"ayse"})"},
      {"/v1/sessions/redeem", R"({"requestId":")" + request_id + R"(","token":")" +
                                  std::string(64, 'a') + R"(","viewerPublicHex":")" +
                                  std::string(64, 'b') + R"("})"},
      {"/v1/sessions/" + session_id + "/end", R"({"relayTicket":"x"})"},
      {"/v1/sessions/" + session_id + "/events", R"({"action":"file.transfer","detail":"a.txt"})"},
      {"/v1/sessions/" + session_id + "/permissions", core::write_json(*permissions)},
      {"/?r=feedback",
       R"({"appVersion":"0.2.6","computerName":"pc","deviceCode":"","email":"","kind":"bug",)"
       R"("message":"m","os":"windows x86_64"})"},
      {"/?r=session", R"({"appVersion":"0.2.6","computerName":"pc","deviceCode":")" +
                          host.display_id() +
                          R"(","os":"Debian","peer":null,"role":"host","seconds":3})"},
  };
  // The full list of refusal words the test accepts: a new word in the service has to be added
  // here too.
  const std::set<std::string> words = {
      "bad_request",   "not_found", "offline",      "busy",          "reused", "expired",
      "invalid_token", "forbidden", "unauthorized", "auth_required", "locked", "rate_limited"};
  // Separate from the service's generator, so the mutations stay the same however much randomness
  // the service draws.
  core::SeededRandom random(20240601);
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    for (const auto& seed : seeds) {
      const std::string body = mutate(seed.body, random);
      const HttpReply reply = call("POST", seed.target, body);
      SCOPED_TRACE(seed.target + " <- " + body);
      auto parsed = core::parse_json(reply.body);
      // Has to stop the test on failure, since the checks below dereference `parsed`.
      ASSERT_TRUE(parsed) << reply.body;
      if (reply.status >= 400) {
        ++refused;
        ASSERT_TRUE(parsed->find("code")) << reply.body;
        EXPECT_TRUE(words.contains(parsed->find("code")->text())) << reply.body;
      } else {
        // Below 400 nothing but 200 is accepted, so a redirect or a 204 would fail as well.
        EXPECT_EQ(reply.status, 200);
      }
    }
  }
  // Guards the loop itself: without a single refusal, the checks on error words would never have
  // run.
  EXPECT_GT(refused, 0);
  // Still serving correctly afterwards.
  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id, "").status, 200);
  // A newly made proof, so the answer does not hang on a body that the loop may already have sent
  // unchanged.
  EXPECT_EQ(call("POST", "/v1/signaling/inbox",
                 authentication::write_presence_proof(host.presence(clock.unix_ms())))
                .status,
            200);
}

}  // namespace
}  // namespace hv::signal_server
