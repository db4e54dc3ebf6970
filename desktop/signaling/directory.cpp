#include "desktop/signaling/directory.hpp"

#include <thread>

#include "authentication/identity.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "desktop/signaling/signal_records.hpp"
#include "networking/http.hpp"

namespace hv::desktop {

namespace {

using core::JsonValue;

constexpr std::string_view kTarget = "hv_desktop::directory";
constexpr std::string_view kAppVersion = "0.1.0";
constexpr std::size_t kMaxPresenceLookups = 12;

std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string_view presence_word(LookupOutcome o) {
  switch (o) {
    case LookupOutcome::Online:
      return "online";
    case LookupOutcome::Offline:
    case LookupOutcome::NotFound:
      return "offline";
    default:
      return "unknown";
  }
}

}  // namespace

LookupOutcome lookup_device(std::string_view base, std::string_view code) {
  if (base.empty()) return LookupOutcome::NoServer;
  if (!authentication::normalize_display_id(code)) return LookupOutcome::NotFound;
  const std::string body =
      core::write_json(JsonValue::object().set("displayId", JsonValue::string(code)));
  auto reply = networking::shared_http_agent().post_json(
      networking::join_url(base, "/v1/devices/lookup"), body);
  if (!reply || reply->status >= 400) {
    core::log_info(
        kTarget, "lookup request failed",
        {{"error", reply ? "HTTP status " + std::to_string(reply->status) : reply.error().text}});
    return LookupOutcome::Unreachable;
  }
  auto lookup = core::parse_record<LookupResponse>(reply->body);
  if (!lookup) {
    core::log_info(kTarget, "lookup response was not understood", {{"error", lookup.error().text}});
    return LookupOutcome::Unreachable;
  }
  if (!lookup->found) return LookupOutcome::NotFound;
  return lookup->online ? LookupOutcome::Online : LookupOutcome::Offline;
}

std::string report_presence(std::string_view base, const authentication::PresenceProof& proof) {
  if (base.empty()) return "unconfigured";
  auto value = authentication::presence_proof_to_value(proof);
  if (!value) {
    core::log_info(kTarget, "presence request failed", {{"error", value.error().text}});
    return "unreachable";
  }
  value->set("appVersion", JsonValue::string(kAppVersion));
  const std::string body =
      core::write_json(*value, core::JsonLayout::Compact, core::JsonKeyOrder::Sorted);
  const std::string url = networking::join_url(base, "/v1/devices/presence");
  const auto agent = networking::shared_http_agent();
  auto reply = agent.post_json(url, body);
  if (!reply) reply = agent.post_json(url, body);
  if (!reply || reply->status >= 400) {
    core::log_info(
        kTarget, "presence request failed",
        {{"error", reply ? "HTTP status " + std::to_string(reply->status) : reply.error().text}});
    return "unreachable";
  }
  return reply->status == 200 ? "online" : "rejected";
}

std::map<std::string, std::string> recent_presence(std::string_view base,
                                                   const std::vector<std::string>& target_ids) {
  std::vector<std::string> codes;
  for (const auto& id : target_ids) {
    if (codes.size() >= kMaxPresenceLookups) break;
    std::string digits = digits_of(id);
    if (digits.size() == 9) codes.push_back(std::move(digits));
  }
  std::vector<LookupOutcome> outcomes(codes.size(), LookupOutcome::Unreachable);
  {
    std::vector<std::jthread> threads;
    threads.reserve(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i)
      threads.emplace_back([&, i] { outcomes[i] = lookup_device(base, codes[i]); });
  }
  std::map<std::string, std::string> result;
  for (std::size_t i = 0; i < codes.size(); ++i)
    result[codes[i]] = std::string(presence_word(outcomes[i]));
  return result;
}

}  // namespace hv::desktop
