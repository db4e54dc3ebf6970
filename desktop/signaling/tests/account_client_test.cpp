/*
 * Checks what AccountClient posts to the account server and how it turns replies into a result.
 * The fixture supplies a running server, the client account_ and helpers that set the next answer
 * and show the last post. Request bodies are compared as exact strings, so key order, trimming and
 * escaping are part of what is tested. Failures come back as the text meant for the user, either
 * the server's own reason or a general one.
 */
#include <gtest/gtest.h>

#include "desktop/signaling/account.hpp"
#include "desktop/signaling/server_endpoint.hpp"
#include "networking/http.hpp"
#include "testing/account_test_server.hpp"

namespace hv::desktop {
namespace {

class AccountClientTest : public testing::AccountServerTest {};

TEST_F(AccountClientTest, FeedbackPostFormAndReplies) {
  // Message and email are trimmed at both ends (" \n  Ekran donuyor.\t\n" becomes "Ekran
  // donuyor."), while the kind keeps its blanks and an empty device code is still sent as "".
  ASSERT_TRUE(
      account_.send_feedback_post("", " bug ", " \n  Ekran donuyor.\t\n", "  a@b.c  ", "1.2.3"));
  ASSERT_TRUE(last_post());
  EXPECT_EQ(last_post()->route, "feedback");
  EXPECT_EQ(
      last_post()->body,
      R"({"appVersion":"1.2.3","computerName":"ofis-pc","deviceCode":"","email":"a@b.c","kind":" bug ",)"
      R"("message":"Ekran donuyor.","os":"windows x86_64"})");

  // A readable record decides the outcome whatever the status: the 403 case yields the server's
  // own reason. The general failure text stands for replies that cannot be read as a record, even
  // with status 200.
  struct Case {
    const char* name;
    signal_server::HttpReply answer;
    std::expected<void, std::string> expect;
  } cases[] = {
      {"ok", {200, R"({"ok":true})"}, {}},
      {"ok with an error text", {200, R"({"ok":true,"error":"x"})"}, {}},
      {"refused without a reason",
       {200, R"({"ok":false})"},
       std::unexpected("İstek kabul edilmedi.")},
      {"refused with a reason",
       {403, R"({"ok":false,"error":"Hesap kapalı."})"},
       std::unexpected("Hesap kapalı.")},
      {"error page",
       {502, "<html>bad gateway</html>"},
       std::unexpected("İşlem şu an tamamlanamadı.")},
      {"unreadable success", {200, "ok"}, std::unexpected("İşlem şu an tamamlanamadı.")},
      {"reply above the record cap",
       {200, R"({"ok":true})" + std::string(kRecordReplyCap, ' ')},
       std::unexpected("İşlem şu an tamamlanamadı.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_next(c.answer);
    EXPECT_EQ(account_.send_feedback_post("123456789", "bug", "m", "", "1.2.3"), c.expect);
  }
  // Stopping the server has to come last, since the cases above need its answers. A connection
  // failure gives the same text as an unreadable reply.
  server_->stop();
  EXPECT_EQ(account_.send_feedback_post("123456789", "bug", "m", "", "1.2.3"),
            std::unexpected(std::string("İşlem şu an tamamlanamadı.")));
}

TEST_F(AccountClientTest, SessionStatisticsPost) {
  // Building the body apart from posting it lets the test compare the bytes the server received
  // with the bytes that were built.
  const auto with_peer = account_.account_request_body(
      "session", "123456789",
      session_stats_members("controller", 42, peer_hash("s3cret", "123456789")));
  EXPECT_EQ(with_peer.url, server_->https_base() + "/?r=session");
  EXPECT_EQ(
      with_peer.body,
      R"({"appVersion":"0.1.0","computerName":"ofis-pc","deviceCode":"123456789","os":"Debian GNU/Linux 12",)"
      R"("peer":"64df6cf1e3240f629fa0889a6b7fc3ca0965d0bd451f7c45cd25b4c6becba0c6","role":"controller","seconds":42})");
  auto reply = account_.account_post(with_peer);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(account_reply_message(*reply));
  ASSERT_TRUE(last_post());
  EXPECT_EQ(last_post()->route, "session");
  EXPECT_EQ(last_post()->body, with_peer.body);

  // Without a peer hash the key stays in the body as null; it is not dropped.
  const auto without_peer = account_.account_request_body(
      "session", "1", session_stats_members("client", 3, std::nullopt));
  EXPECT_NE(without_peer.body.find(R"("peer":null)"), std::string::npos);
}

TEST_F(AccountClientTest, PostsGoThroughTheGivenAgentSettings) {
  networking::HttpAgentSettings capped = account_agent_settings();
  capped.max_body_bytes = 8;  // shorter than the reply {"ok":true}
  // The two clients differ in their agent settings. The reply {"ok":true} is 11 bytes, so it
  // exceeds the cap of 8 and reads as a general failure.
  const AccountClient client(context_, capped);
  EXPECT_TRUE(account_.send_feedback_post("123456789", "bug", "m", "", "1.2.3"));
  EXPECT_EQ(client.send_feedback_post("123456789", "bug", "m", "", "1.2.3"),
            std::unexpected(std::string(kGenericFailureText)));
  // Both posts were sent, so the second failure arose while reading the reply.
  EXPECT_EQ(posts_sent(), 2);
}

}  // namespace
}  // namespace hv::desktop
