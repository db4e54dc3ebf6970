/*
 * Builds JSON requests to the account server, posts them and turns the answers into a reply or a
 * classified failure. A call's own members are laid over a set of common ones, the result is sent,
 * and the reply's ok and error decide what the user is told. The client holds only its context and
 * agent settings, so one call leaves nothing behind for the next. The free functions build the
 * members and hashes that go into such calls.
 */
#include "desktop/signaling/account.hpp"

#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/signaling/server_endpoint.hpp"
#include "networking/http.hpp"

namespace hv::desktop {

namespace {

using core::JsonValue;

// The default for calls that bring no appVersion of their own, such as those built from
// session_stats_members.
constexpr std::string_view kStatsAppVersion = "0.1.0";
constexpr std::string_view kFeedbackOs = "windows x86_64";

}  // namespace

core::JsonResult<void> read_json(const JsonValue& v, AccountReply& out) {
  core::ObjectReader r(v, "struct AccountReply");
  r.defaulted("ok", out.ok).optional("error", out.error);
  return r.finish();
}

networking::HttpAgentSettings account_agent_settings() {
  networking::HttpAgentSettings settings;
  settings.connect_timeout = std::chrono::seconds(6);
  settings.read_timeout = std::chrono::seconds(15);
  settings.max_body_bytes = kRecordReplyCap;
  return settings;
}

AccountClient::AccountClient(AccountContext context, networking::HttpAgentSettings agent_settings)
    : context_(std::move(context)), agent_settings_(std::move(agent_settings)) {}

// Starts from the common members and lets call_members override them by key. Feedback, for
// example, brings its own appVersion and os, which replace the defaults, while computerName and
// deviceCode stay. path_word goes into the query unescaped, so it must consist of characters that
// are valid there.
AccountRequest AccountClient::account_request_body(std::string_view path_word,
                                                   std::string_view device_code,
                                                   const JsonValue& call_members) const {
  JsonValue body = JsonValue::object()
                       .set("appVersion", JsonValue::string(kStatsAppVersion))
                       .set("computerName", JsonValue::string(context_.computer_name))
                       .set("deviceCode", JsonValue::string(device_code))
                       .set("os", JsonValue::string(context_.os_description));
  for (const auto& member : call_members.members()) {
    bool replaced = false;
    for (auto& existing : body.mutable_members())
      if (existing.key == member.key) {
        existing.value = member.value;
        replaced = true;
      }
    if (!replaced) body.set(member.key, member.value);
  }
  // Keys are written sorted, so the order in which members were set or replaced does not affect
  // the body.
  return AccountRequest{
      context_.server_address + "/?r=" + std::string(path_word),
      core::write_json(body, core::JsonLayout::Compact, core::JsonKeyOrder::Sorted)};
}

std::expected<AccountReply, AccountFailure> AccountClient::account_post(
    const AccountRequest& request) const {
  const networking::HttpAgent agent(agent_settings_);
  auto reply = agent.post_json(request.url, request.body);
  if (!reply) {
    core::log_info("network", "account server unreachable", {{"error", reply.error().text}});
    return std::unexpected(AccountFailure{AccountFailure::Kind::Unreachable, 0});
  }
  // Parsed before the status is looked at, because an error status may still carry a readable
  // refusal. A 403 with an error text is returned as a reply, a 500 with an HTML page becomes
  // ErrorStatus 500, and a 200 with that page becomes Unreadable.
  auto parsed = core::parse_record<AccountReply>(reply->body);
  if (reply->status < 400) {
    if (!parsed) return std::unexpected(AccountFailure{AccountFailure::Kind::Unreadable, 0});
    return *parsed;
  }
  if (parsed && parsed->error) return *parsed;
  core::log_info("network", "account server answered with an error", {{"code", reply->status}});
  return std::unexpected(AccountFailure{AccountFailure::Kind::ErrorStatus, reply->status});
}

// Empty means accepted, even if the reply also carries an error text. A refusal without a text
// gets a general one, so the caller always has something to show.
std::optional<std::string> account_reply_message(const AccountReply& reply) {
  if (reply.ok) return std::nullopt;
  return reply.error.value_or("İstek kabul edilmedi.");
}

// Hex SHA-256 over the secret, ":peer:" and the id, so secret "s" and peer "42" hash "s:peer:42".
// The same pair gives the same value each time, while another device's secret gives a different
// one for the same peer.
std::string peer_hash(std::string_view device_secret, std::string_view peer_id) {
  std::string input(device_secret);
  input += ":peer:";
  input += peer_id;
  const auto digest =
      core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  return core::hex_encode(digest);
}

JsonValue feedback_members(std::string_view kind, std::string_view message, std::string_view email,
                           std::string_view app_version) {
  return JsonValue::object()
      .set("kind", JsonValue::string(kind))
      .set("message", JsonValue::string(core::utf8_trim(message)))
      .set("email", JsonValue::string(core::utf8_trim(email)))
      .set("appVersion", JsonValue::string(app_version))
      .set("os", JsonValue::string(kFeedbackOs));
}

JsonValue session_stats_members(std::string_view role, std::uint64_t seconds,
                                const std::optional<std::string>& peer) {
  return JsonValue::object()
      .set("role", JsonValue::string(role))
      .set("seconds", JsonValue::number(seconds))
      .set("peer", peer ? JsonValue::string(*peer) : JsonValue::null());
}

std::expected<void, std::string> AccountClient::send_feedback_post(
    std::string_view device_code, std::string_view kind, std::string_view message,
    std::string_view email, std::string_view app_version) const {
  const AccountRequest request = account_request_body(
      "feedback", device_code, feedback_members(kind, message, email, app_version));
  auto reply = account_post(request);
  // All transport and parse failures share one general text here; only a refusal that arrived as a
  // reply shows the server's own words.
  if (!reply) return std::unexpected(std::string(kGenericFailureText));
  if (auto refusal = account_reply_message(*reply)) return std::unexpected(std::move(*refusal));
  return {};
}

}  // namespace hv::desktop
