/*
 * Turns posts to "/" into stored records: the query's `r` picks a table of expected members, the
 * body is parsed and matched against that table, and a match is stamped with the clock and
 * appended to a bounded queue. The checks run before the mutex is taken, so a refused post never
 * touches the queue. Readers copy the queue under the same mutex and work on the copy, which lets
 * the dump parse the bodies again without holding up new posts.
 */
#include "tools/signal-server/account_inbox.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "authentication/identity.hpp"
#include "tools/signal-server/proofs.hpp"

namespace hv::signal_server {

namespace {

using core::JsonValue;

// A new kind needs its own case in fits(); without one it falls through to the final `return
// false` and every body using it is refused.
enum class MemberKind { Text, DisplayId, DisplayIdOrEmpty, Role, Seconds, PeerHash };

struct Member {
  std::string_view name;
  MemberKind kind;
};

// What each route's body holds: the four members every post carries and the route's own.
constexpr std::array<Member, 7> kFeedbackMembers{{
    {"appVersion", MemberKind::Text},
    {"computerName", MemberKind::Text},
    {"deviceCode", MemberKind::DisplayIdOrEmpty},
    {"email", MemberKind::Text},
    {"kind", MemberKind::Text},
    {"message", MemberKind::Text},
    {"os", MemberKind::Text},
}};
constexpr std::array<Member, 7> kSessionMembers{{
    {"appVersion", MemberKind::Text},
    {"computerName", MemberKind::Text},
    {"deviceCode", MemberKind::DisplayId},
    {"os", MemberKind::Text},
    {"peer", MemberKind::PeerHash},
    {"role", MemberKind::Role},
    {"seconds", MemberKind::Seconds},
}};

bool fits(const JsonValue& v, MemberKind kind) {
  switch (kind) {
    case MemberKind::Text:
      return v.is_string();
    case MemberKind::DisplayId:
      return v.is_string() && authentication::is_display_id(v.text());
    case MemberKind::DisplayIdOrEmpty:
      return v.is_string() && (v.text().empty() || authentication::is_display_id(v.text()));
    case MemberKind::Role:
      return v.is_string() && (v.text() == "host" || v.text() == "controller");
    case MemberKind::Seconds:
      return core::json_int<std::uint64_t>(v).has_value();
    case MemberKind::PeerHash:
      return v.is_null() || (v.is_string() && is_lower_hex(v.text(), 64));
  }
  return false;
}

// Exactly the listed members (the strict reader already refused repeated keys), each of
// its kind.
bool holds_exactly(const JsonValue& body, std::span<const Member> members) {
  // With repeated keys ruled out, equal counts leave no room for an unlisted member: an eighth
  // member fails here, and seven with one misspelt fail in the lookup below.
  if (!body.is_object() || body.members().size() != members.size()) return false;
  return std::ranges::all_of(members, [&](const Member& m) {
    const JsonValue* v = body.find(m.name);
    return v && fits(*v, m.kind);
  });
}

HttpReply accepted() {
  return HttpReply{200, core::write_json(JsonValue::object().set("ok", JsonValue::boolean(true)))};
}

}  // namespace

void AccountInbox::register_routes(Router& router) {
  // The handler keeps `this`, so the inbox must outlive the router's use of it.
  router.add("POST", "/", [this](const RouteMatch& m) { return receive(m); });
}

HttpReply AccountInbox::receive(const RouteMatch& m) {
  // A missing `r` equals neither name and ends in the 404, so `*route` below always holds a value.
  const auto route = m.query_value("r");
  std::span<const Member> members;
  if (route == "feedback")
    members = kFeedbackMembers;
  else if (route == "session")
    members = kSessionMembers;
  else
    return error_reply(404, "not_found");
  if (m.call.body.size() > kMaxBodyBytes) return error_reply(413, "too_large");
  const auto body = core::parse_json(m.call.body);
  if (!body || !holds_exactly(*body, members)) return error_reply(400, "bad_request");
  std::lock_guard lock(mutex_);
  // Room is made before adding: the 101st post pushes out the oldest.
  if (posts_.size() >= kMaxKeptPosts) posts_.pop_front();
  posts_.push_back(AccountPost{*route, m.call.body, clock_.unix_ms()});
  return accepted();
}

std::vector<AccountPost> AccountInbox::posts() const {
  std::lock_guard lock(mutex_);
  return {posts_.begin(), posts_.end()};
}

JsonValue AccountInbox::dump() const {
  JsonValue out = JsonValue::array();
  // posts() takes the mutex itself, so it must not be held here; std::mutex is not recursive.
  for (const auto& post : posts()) {
    // Kept only after it was read as JSON.
    out.push(JsonValue::object()
                 .set("route", JsonValue::string(post.route))
                 .set("receivedUnixMs", JsonValue::number(post.received_ms))
                 .set("body", core::parse_json(post.body).value_or(JsonValue::null())));
  }
  return out;
}

}  // namespace hv::signal_server
