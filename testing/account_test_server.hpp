#pragma once
// The test signalling server as the account server: its account routes keep each post,
// and a test may give the next post another answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/signaling/account.hpp"
#include "testing/eventually.hpp"
#include "testing/signal_test_server.hpp"

namespace hv::desktop::testing {

class AccountServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_test_server();
    ASSERT_TRUE(server_);
    context_.server_address = server_->https_base();
    context_.computer_name = "ofis-pc";
    context_.os_description = "Debian GNU/Linux 12";
    account_ = AccountClient(context_);
  }

  // The next post is answered with `reply` (and not kept).
  void answer_next(const signal_server::HttpReply& reply) {
    signal_server::Fault fault;
    fault.endpoint = "/";
    fault.status = reply.status;
    fault.body = reply.body;
    ASSERT_TRUE(server_->inject_fault(fault));
  }

  // Waits until the server kept `count` posts; false after twenty seconds.
  bool wait_for_posts(std::size_t count) {
    return eventually([&] { return server_->service().account_posts().size() >= count; },
                      std::chrono::seconds(20));
  }

  // The newest post the server kept.
  std::optional<signal_server::AccountPost> last_post() const {
    auto posts = server_->service().account_posts();
    if (posts.empty()) return std::nullopt;
    return posts.back();
  }

  // Posts that reached the account routes, answered by them or by `answer_next`.
  int posts_sent() const { return server_->calls_to("POST", "/"); }

  std::unique_ptr<signal_server::SignalServer> server_;
  AccountContext context_;
  AccountClient account_{AccountContext{}};
};

}  // namespace hv::desktop::testing
