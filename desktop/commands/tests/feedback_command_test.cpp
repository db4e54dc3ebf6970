// The front end's feedback reaches a loopback account server through its command.
#include <gtest/gtest.h>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/program/system_info.hpp"
#include "desktop/state/shared_state.hpp"
#include "shell/bridge.hpp"
#include "testing/account_test_server.hpp"
#include "testing/command_call.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

// The base fixture's server has to be running first, because the application's account address is
// read from it as it is built; that is why app_ is an optional filled in SetUp.
class FeedbackCommand : public testing::AccountServerTest {
 protected:
  void SetUp() override {
    AccountServerTest::SetUp();
    app_.emplace(core::AppKind::Velmarot, nullptr, nullptr, "/data/velmarot",
                 [this](AppStateInit& init) { init.config.account_url = server_->https_base(); });
    register_commands(registry_, app_->handle());
  }

  // Goes through the registry by command name, so argument parsing is tested along with the
  // sending.
  shell::CommandResult send(std::string_view payload) {
    return hv::testing::call_command(registry_, "send_feedback", payload);
  }

  std::optional<testing::TestApp> app_;
  shell::CommandRegistry registry_;
};

// Only the message is trimmed: "  ekran donuyor\n" arrives as "ekran donuyor", while the kind "
// hata " keeps its spaces. An empty email is accepted and sent as "".
TEST_F(FeedbackCommand, SendsTheTrimmedFeedbackWithTheDeviceCode) {
  auto sent = send(R"({"kind":" hata ","message":"  ekran donuyor\n","email":""})");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE(sent->is_null());
  ASSERT_TRUE(last_post());
  EXPECT_EQ(last_post()->route, "feedback");
  const auto& system = system_info();
  // The body is compared as text, so the order of its keys counts too.
  EXPECT_EQ(last_post()->body,
            R"({"appVersion":"2.3.4","computerName":)" + core::json_quote(system.computer_name) +
                R"(,"deviceCode":")" + *connection_code(app_->s()) +
                R"(","email":"","kind":" hata ","message":"ekran donuyor","os":"windows x86_64"})");
}

TEST_F(FeedbackCommand, RefusalsAndMissingArgumentsAnswerTheirTexts) {
  // A 200 reply with "ok" false is a refusal; the 502 below, whose body is no JSON, gets the
  // general failure text instead.
  answer_next({200, R"({"ok":false})"});
  auto refused = send(R"({"kind":"öneri","message":"m","email":"a@b.c"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "İstek kabul edilmedi.");

  answer_next({502, "not json"});
  auto failed = send(R"({"kind":"öneri","message":"m","email":"a@b.c"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "İşlem şu an tamamlanamadı.");

  // A null email counts as a missing argument, unlike "", and the error names the field.
  auto no_email = send(R"({"kind":"öneri","message":"m","email":null})");
  ASSERT_FALSE(no_email.has_value());
  EXPECT_NE(no_email.error().find("`email`"), std::string::npos) << no_email.error();
  // The two posts are those answered above; the call without an email ended before anything was
  // sent.
  EXPECT_EQ(posts_sent(), 2);
}

}  // namespace
}  // namespace hv::desktop
