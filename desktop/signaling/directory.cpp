/*
 * Asks the device directory over HTTP whether a connection code can be reached, and tells it when
 * this device comes online or goes away. Each call builds a JSON body, posts it through the
 * endpoint object and folds transport errors, error statuses and unreadable replies into one small
 * result. The bulk query runs the single lookup on several threads and turns the outcomes into
 * words. Nothing is kept between calls except the endpoint itself.
 */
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

// Drops everything but ASCII digits: "123 456-789" becomes "123456789", and text without digits
// becomes empty.
std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// A code the server does not know reads the same as a device that is off. NoServer and Unreachable
// reach the default, since neither says anything about the device.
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

DirectoryClient::DirectoryClient(std::string base, networking::HttpAgent agent)
    : server_(std::move(base), std::move(agent)) {}

LookupOutcome DirectoryClient::lookup_device(std::string_view code) const {
  return find_device(code).outcome;
}

DeviceLookup DirectoryClient::find_device(std::string_view code) const {
  // Tested before the code, so a malformed code without a server gives NoServer, not NotFound.
  if (server_.base().empty()) return {LookupOutcome::NoServer, std::nullopt};
  if (!authentication::normalize_display_id(code)) return {LookupOutcome::NotFound, std::nullopt};
  const std::string body =
      core::write_json(JsonValue::object().set("displayId", JsonValue::string(code)));
  auto reply = server_.post_json("/v1/devices/lookup", body);
  // The status may be read only when a reply arrived, hence the order. Even a 404 counts as
  // Unreachable here; an unknown device is told by `found` in a readable reply.
  if (!reply || reply->status >= 400) {
    core::log_info(
        kTarget, "lookup request failed",
        {{"error", reply ? "HTTP status " + std::to_string(reply->status) : reply.error().text}});
    return {LookupOutcome::Unreachable, std::nullopt};
  }
  auto lookup = core::parse_record<LookupResponse>(reply->body);
  if (!lookup) {
    core::log_info(kTarget, "lookup response was not understood", {{"error", lookup.error().text}});
    return {LookupOutcome::Unreachable, std::nullopt};
  }
  if (!lookup->found) return {LookupOutcome::NotFound, std::nullopt};
  return {lookup->online ? LookupOutcome::Online : LookupOutcome::Offline,
          std::move(lookup->public_key_hex)};
}

std::string DirectoryClient::report_presence(const authentication::PresenceProof& proof) const {
  if (server_.base().empty()) return "unconfigured";
  auto value = authentication::presence_proof_to_value(proof);
  if (!value) {
    core::log_info(kTarget, "presence request failed", {{"error", value.error().text}});
    return "unreachable";
  }
  value->set("appVersion", JsonValue::string(kAppVersion));
  const std::string body =
      core::write_json(*value, core::JsonLayout::Compact, core::JsonKeyOrder::Sorted);
  auto reply = server_.post_json("/v1/devices/presence", body);
  // The same bytes go out again, with the same proof. An error status is an answer and causes no
  // second try.
  if (!reply) reply = server_.post_json("/v1/devices/presence", body);
  if (!reply || reply->status >= 400) {
    core::log_info(
        kTarget, "presence request failed",
        {{"error", reply ? "HTTP status " + std::to_string(reply->status) : reply.error().text}});
    return "unreachable";
  }
  // Below 400 only 200 counts as online; a 202, for example, gives "rejected".
  return reply->status == 200 ? "online" : "rejected";
}

bool DirectoryClient::withdraw_presence(const authentication::OfflineNotice& notice) const {
  if (server_.base().empty()) return false;
  auto value = authentication::offline_notice_to_value(notice);
  if (!value) {
    core::log_info(kTarget, "offline notice failed", {{"error", value.error().text}});
    return false;
  }
  const std::string body =
      core::write_json(*value, core::JsonLayout::Compact, core::JsonKeyOrder::Sorted);
  auto reply = server_.post_json("/v1/devices/offline", body);
  if (!reply || reply->status != 200) {
    core::log_info(
        kTarget, "offline notice failed",
        {{"error", reply ? "HTTP status " + std::to_string(reply->status) : reply.error().text}});
    return false;
  }
  return true;
}

std::map<std::string, std::string> DirectoryClient::recent_presence(
    const std::vector<std::string>& target_ids) const {
  std::vector<std::string> codes;
  for (const auto& id : target_ids) {
    // The cap counts accepted codes: entries of the wrong length use up no place, but repeated
    // codes do.
    if (codes.size() >= kMaxPresenceLookups) break;
    std::string digits = digits_of(id);
    if (digits.size() == 9) codes.push_back(std::move(digits));
  }
  // Sized before any thread starts, so each thread writes its own element without a lock and
  // nothing is reallocated.
  std::vector<LookupOutcome> outcomes(codes.size(), LookupOutcome::Unreachable);
  {
    // Leaving this block joins the threads, so every outcome is written before it is read below.
    std::vector<std::jthread> threads;
    threads.reserve(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i)
      threads.emplace_back([&, i] { outcomes[i] = lookup_device(codes[i]); });
  }
  std::map<std::string, std::string> result;
  for (std::size_t i = 0; i < codes.size(); ++i)
    result[codes[i]] = std::string(presence_word(outcomes[i]));
  return result;
}

}  // namespace hv::desktop
