#pragma once
// A loopback stand-in for the account server: records each post and answers as told.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/signaling/account.hpp"
#include "testing/signal_test_server.hpp"

namespace hv::desktop::testing {

class AccountServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_test_server();
    ASSERT_TRUE(server_);
    server_->service().router().add("POST", "/", [this](const signal_server::RouteMatch& m) {
      std::lock_guard lock(mutex_);
      seen_target_ = m.call.target;
      seen_body_ = m.call.body;
      ++posts_;
      posted_.notify_all();
      return answer_;
    });
    context_.server_address = server_->https_base();
    context_.computer_name = "ofis-pc";
    context_.os_description = "Debian GNU/Linux 12";
    account_ = AccountClient(context_);
  }

  // Waits until `count` posts arrived; false after twenty seconds.
  bool wait_for_posts(int count) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, std::chrono::seconds(20), [&] { return posts_ >= count; });
  }

  std::unique_ptr<signal_server::SignalServer> server_;
  AccountContext context_;
  AccountClient account_{AccountContext{}};
  std::mutex mutex_;
  std::condition_variable posted_;
  int posts_ = 0;
  signal_server::HttpReply answer_{200, R"({"ok":true})"};
  std::string seen_target_;
  std::string seen_body_;
};

}  // namespace hv::desktop::testing
