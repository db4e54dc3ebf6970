#pragma once
// The account server's two routes, served beside the signalling interface so that the
// program's built-in account address (this server) takes what it sends there:
// POST /?r=feedback (the user's feedback) and POST /?r=session (a finished session's
// statistics). A body must hold exactly the members the program sends, with their
// types, within kMaxBodyBytes; the newest kMaxKeptPosts accepted posts are kept for the
// state dump.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "tools/signal-server/router.hpp"

namespace hv::signal_server {

struct AccountPost {
  std::string route;  // "feedback" or "session"
  std::string body;   // the JSON text as it arrived
  std::uint64_t received_ms = 0;
};

class AccountInbox {
 public:
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  static constexpr std::size_t kMaxKeptPosts = 100;

  explicit AccountInbox(const core::Clock& clock) : clock_(clock) {}

  // Adds POST / to `router`; the query's `r` names the route.
  void register_routes(Router& router);

  // The kept posts, oldest first.
  std::vector<AccountPost> posts() const;
  // The kept posts as the state dump shows them: {route, receivedUnixMs, body}, the body
  // as its JSON object.
  core::JsonValue dump() const;

 private:
  HttpReply receive(const RouteMatch& m);

  const core::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<AccountPost> posts_;
};

}  // namespace hv::signal_server
