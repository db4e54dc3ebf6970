/*
 * Checks how DirectoryClient reports a host's presence, withdraws it and looks up device codes,
 * against a test server started anew for each test. TestHost supplies the signed texts, and
 * injected faults replace the server's answer for a set number of calls. The tests compare the
 * outcome with the server's call counters, which shows whether a code was refused locally, sent
 * once or sent again. Most outcomes depend on order: a host reads as online only after its
 * presence has been reported in the same test.
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "desktop/signaling/directory.hpp"
#include "desktop/signaling/server_endpoint.hpp"
#include "networking/http.hpp"
#include "testing/loopback_agent.hpp"
#include "testing/signal_test_server.hpp"

namespace hv::desktop {
namespace {

using networking::test_support::loopback_agent;
using signal_server::Fault;
using signal_server::testing::TestHost;

class DirectoryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::start_test_server();
    ASSERT_TRUE(server_);
    // The base is given with a trailing slash on purpose: the call counters below expect the plain
    // paths, so the client has to join the two without doubling it.
    directory_ = DirectoryClient(server_->https_base() + "/", loopback_agent());
  }
  static core::uint128 now() { return core::system_clock().unix_ms(); }
  // Makes the next count calls to the endpoint fail in the given way. The assertion inside ends
  // this helper alone, so the calling test runs on after a failed injection.
  void fault(std::string endpoint, Fault::Kind kind, int status = 500, std::string body = {},
             int count = 1) {
    Fault f;
    f.endpoint = std::move(endpoint);
    f.kind = kind;
    f.status = status;
    f.body = std::move(body);
    f.count = count;
    ASSERT_TRUE(server_->inject_fault(f));
  }
  int lookups() const { return server_->calls_to("POST", "/v1/devices/lookup"); }

  std::unique_ptr<signal_server::SignalServer> server_;
  // An empty base means no server; SetUp puts the real client in its place before a test body
  // runs.
  DirectoryClient directory_{""};
  TestHost host_{1};
};

TEST_F(DirectoryClientTest, LookupOutcomes) {
  ASSERT_EQ(directory_.report_presence(host_.presence(now())), "online");
  // requests is the number of calls that must reach the server. A code that starts with 0 or has
  // eight digits is answered locally with NotFound, while a grouped code is not normalised here
  // and costs one request.
  struct Case {
    const char* name;
    std::string code;
    LookupOutcome expect;
    int requests;
  } cases[] = {
      {"online host", host_.display_id(), LookupOutcome::Online, 1},
      {"unknown code", "987654321", LookupOutcome::NotFound, 1},
      {"first digit 0", "012345678", LookupOutcome::NotFound, 0},
      {"eight digits", "12345678", LookupOutcome::NotFound, 0},
      {"grouped code is sent as given", "987 654 321", LookupOutcome::NotFound, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from a snapshot keeps the earlier cases out of the difference.
    const int before = lookups();
    EXPECT_EQ(directory_.lookup_device(c.code), c.expect);
    EXPECT_EQ(lookups() - before, c.requests);
  }
  // The missing server is noticed before the code is judged: the same code gave NotFound above.
  EXPECT_EQ(DirectoryClient("").lookup_device("012345678"), LookupOutcome::NoServer);

  // An HTTP error counts as Unreachable even when its body says not_found, so a failing server is
  // not mistaken for an unknown device.
  fault("/v1/devices/lookup", Fault::Kind::Status, 404, R"({"code":"not_found"})");
  EXPECT_EQ(directory_.lookup_device(host_.display_id()), LookupOutcome::Unreachable);
  // The record is refused because online is required.
  fault("/v1/devices/lookup", Fault::Kind::Status, 200, R"({"found":true})");
  EXPECT_EQ(directory_.lookup_device(host_.display_id()), LookupOutcome::Unreachable);
  fault("/v1/devices/lookup", Fault::Kind::Status, 200, R"({"found":true,"online":false})");
  EXPECT_EQ(directory_.lookup_device(host_.display_id()), LookupOutcome::Offline);
  // One dropped connection is enough for Unreachable. A second try would have found the host
  // online, so a lookup is not resent.
  fault("/v1/devices/lookup", Fault::Kind::Close);
  EXPECT_EQ(directory_.lookup_device(host_.display_id()), LookupOutcome::Unreachable);
}

TEST_F(DirectoryClientTest, PresenceOutcomes) {
  EXPECT_EQ(DirectoryClient("").report_presence(host_.presence(now())), "unconfigured");
  // A success status without a readable record is "rejected", whereas an error status such as 401
  // below is "unreachable".
  fault("/v1/devices/presence", Fault::Kind::Status, 204, "");
  EXPECT_EQ(directory_.report_presence(host_.presence(now())), "rejected");
  fault("/v1/devices/presence", Fault::Kind::Status, 401, "");
  EXPECT_EQ(directory_.report_presence(host_.presence(now())), "unreachable");

  // A presence report is resent once after a dropped connection: one drop gives two calls and
  // "online". With two drops both tries are used up and the result is "unreachable".
  const int before = server_->calls_to("POST", "/v1/devices/presence");
  fault("/v1/devices/presence", Fault::Kind::Close);
  EXPECT_EQ(directory_.report_presence(host_.presence(now())), "online");
  EXPECT_EQ(server_->calls_to("POST", "/v1/devices/presence"), before + 2);
  fault("/v1/devices/presence", Fault::Kind::Close, 500, {}, 2);
  EXPECT_EQ(directory_.report_presence(host_.presence(now())), "unreachable");

  // Changing the timestamp after signing breaks the signature, so the server refuses the report.
  auto forged = host_.presence(now());
  forged.timestamp_unix_ms += 1;
  EXPECT_EQ(directory_.report_presence(forged), "unreachable");
}

// The host's offline notice: the server takes it and the host reads as offline at once;
// a refused or unanswered notice says so, and nothing is sent without a server.
TEST_F(DirectoryClientTest, OfflineNoticeTakesTheHostOffline) {
  EXPECT_FALSE(DirectoryClient("").withdraw_presence(host_.offline(now())));
  ASSERT_EQ(directory_.report_presence(host_.presence(now())), "online");
  // Taken before both failing notices. The dropped one and the forged one add one call each, which
  // gives before + 2 and shows that a notice, unlike a presence report, is not resent.
  const int before = server_->calls_to("POST", "/v1/devices/offline");
  fault("/v1/devices/offline", Fault::Kind::Close);
  EXPECT_FALSE(directory_.withdraw_presence(host_.offline(now())));
  auto forged = host_.offline(now());
  forged.timestamp_unix_ms += 1;
  EXPECT_FALSE(directory_.withdraw_presence(forged));
  // Neither failed notice may have changed the server's state, so this check has to precede the
  // successful notice.
  EXPECT_EQ(directory_.lookup_device(host_.display_id()), LookupOutcome::Online);
  EXPECT_EQ(server_->calls_to("POST", "/v1/devices/offline"), before + 2) << "sent once each";

  EXPECT_TRUE(directory_.withdraw_presence(host_.offline(now())));
  EXPECT_EQ(directory_.lookup_device(host_.display_id()), LookupOutcome::Offline);
}

TEST_F(DirectoryClientTest, RecentPresenceOfUpToTwelveCodes) {
  ASSERT_EQ(directory_.report_presence(host_.presence(now())), "online");
  // Blanks inside a code are removed here, unlike in lookup_device, so "012 345 678" comes back
  // under "012345678". The five-digit entry is dropped and does not use up one of the twelve
  // places.
  std::vector<std::string> ids = {host_.display_id(), host_.display_id(), "12345", "012 345 678",
                                  "123 456 789"};
  for (int i = 0; i < 12; ++i) ids.push_back(std::to_string(900000000 + i));
  const int before = lookups();
  auto result = directory_.recent_presence(ids);
  // Accepted in order: host, host, 012345678, 123456789 and the first 8 generated codes.
  EXPECT_EQ(lookups() - before, 11);  // the host twice, the 0-led code never
  // Eleven entries: the host once, two grouped codes and eight generated ones. The size is checked
  // before the lookups by key, because indexing a map adds a key that is absent.
  EXPECT_EQ(result.size(), 11u);
  EXPECT_EQ(result[host_.display_id()], "online");
  EXPECT_EQ(result["012345678"], "offline");
  EXPECT_EQ(result["123456789"], "offline");
  EXPECT_EQ(result.count("12345"), 0u);
  EXPECT_EQ(result.count("900000007"), 1u);
  EXPECT_EQ(result.count("900000008"), 0u);

  // Without a server the state is "unknown", not "offline", since nothing was asked.
  auto unconfigured = DirectoryClient("").recent_presence({host_.display_id()});
  EXPECT_EQ(unconfigured[host_.display_id()], "unknown");
}

// A reply is read only up to the record cap, however well-formed the rest would be.
TEST_F(DirectoryClientTest, LookupReplyIsCapped) {
  // The record is 28 bytes long, and the padding fills the reply up to the cap or one byte past
  // it. Trailing blanks are valid after the object, so size alone separates the two cases.
  const std::string record = R"({"found":true,"online":true})";
  struct Case {
    const char* name;
    std::size_t padding;
    LookupOutcome expect;
  } cases[] = {
      {"at the cap", kRecordReplyCap - record.size(), LookupOutcome::Online},
      {"one byte above", kRecordReplyCap - record.size() + 1, LookupOutcome::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("/v1/devices/lookup", Fault::Kind::Status, 200, record + std::string(c.padding, ' '));
    EXPECT_EQ(directory_.lookup_device("987654321"), c.expect);
  }
}

TEST_F(DirectoryClientTest, LookupsGoThroughTheGivenAgent) {
  networking::HttpAgentSettings capped = networking::test_support::loopback_agent_settings();
  capped.max_body_bytes = 8;  // shorter than any reply of the server
  // Same server and same code as the default client, so the different outcome can come only from
  // the agent's 8-byte cap.
  const DirectoryClient client(server_->https_base(), networking::HttpAgent(capped));
  EXPECT_EQ(directory_.lookup_device("987654321"), LookupOutcome::NotFound);
  EXPECT_EQ(client.lookup_device("987654321"), LookupOutcome::Unreachable);
  // Both lookups reached the server; the capped one failed while its reply was read.
  EXPECT_EQ(lookups(), 2);
}

}  // namespace
}  // namespace hv::desktop
