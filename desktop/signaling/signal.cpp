/*
 * Carries out the host's and the operator's calls to the signalling server and reduces each
 * failure to one error kind. A typical call checks its arguments, writes sorted compact JSON,
 * sends it, logs a transport failure, and then reads the reply as a record or maps its error.
 * Decisions and redemptions also store the relay ticket they receive; event and permission posts
 * later draw their bearer header from that store, and ending a session empties it. The ticket
 * store is shared between copies of a client and guarded by its own mutex, which is not held
 * during a request.
 */
#include "desktop/signaling/signal.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "authentication/signed_text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "networking/http.hpp"

namespace hv::desktop {

namespace {

using core::JsonValue;

constexpr std::string_view kTarget = "hv_desktop::signal";

struct KindInfo {
  std::string_view name;
  std::string_view text;
};

// Indexed by the numeric value of SignalError, so the rows must stay in the enum's order. A new
// kind needs a row at the same position, or names and texts shift or are read past the end.
constexpr KindInfo kKinds[] = {
    {"NotFound", "Cihaz bulunamadı."},
    {"Offline", "Cihaz çevrimdışı."},
    {"Busy", "Cihazda bekleyen bir istek var."},
    {"Unreachable", "Sunucuya ulaşılamadı."},
    {"Rejected", "Bağlantı isteği reddedildi."},
    {"Expired", "Oturumun süresi doldu."},
    {"Forbidden",
     "Bu cihaza bağlanma yetkiniz yok. Yöneticinizden bu cihazın müşterisine erişim isteyin."},
    {"AuthRequired", "Oturum geçersiz veya yetkiniz yok."},
    {"BadCredentials", "Operatör kullanıcı adı veya parolası hatalı."},
    {"RateLimited",
     "Çok fazla başarısız deneme. Birkaç dakika bekleyip operatör bilgilerini kontrol ederek "
     "tekrar deneyin."},
};

// Keys are sorted, so the order of the `set` calls in the methods below does not affect the bytes
// sent.
std::string post_body(const JsonValue& v) {
  return core::write_json(v, core::JsonLayout::Compact, core::JsonKeyOrder::Sorted);
}

// Logs only the transport error's text, under the key `field`; request bodies, which can hold
// tokens and secrets, stay out of the log.
void log_transport(std::string_view message, std::string_view field,
                   const networking::HttpError& e) {
  core::log_info(kTarget, message, {{field, e.text}});
}

// Success replies are read as `T`; error replies are mapped; an unreadable success is
// `Unreachable`.
template <class T>
SignalResult<T> read_reply(const networking::HttpResponse& r) {
  // Error statuses are sorted out first, because their bodies have another shape than `T`.
  if (r.status >= 400) return std::unexpected(map_error_reply(r.status, r.body));
  auto record = core::parse_record<T>(r.body);
  if (!record) return std::unexpected(SignalError::Unreachable);
  return std::move(*record);
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Treats an empty string as absent, so callers have one test for "no token" or "no ticket".
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string_view signal_error_name(SignalError e) {
  return kKinds[static_cast<std::size_t>(e)].name;
}
std::string_view signal_error_text(SignalError e) {
  return kKinds[static_cast<std::size_t>(e)].text;
}

// With 4 attempts the pauses are 500, 1000 and 2000 ms, 3.5 s in all besides the tries themselves.
// With 0 or fewer attempts the function returns false without calling `unreachable_try`.
bool retry_while_unreachable(std::stop_token stop, int attempts,
                             const std::function<bool()>& unreachable_try) {
  auto pause = std::chrono::milliseconds(500);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (!unreachable_try()) return true;
    // Leaves before the pause, as no further try would follow it.
    if (attempt == attempts) break;
    // A stop during the pause returns true, so true alone does not prove that the server was
    // reached; a caller that cares must look at its own result or at `stop`.
    if (!core::sleep_unless_stopped(stop, pause)) return true;
    pause *= 2;
  }
  return false;
}

// Several words share one kind: "reused", "expired" and "invalid_token" all become Expired.
SignalError map_error_reply(long status, std::string_view body) {
  static constexpr std::pair<std::string_view, SignalError> kWords[] = {
      {"not_found", SignalError::NotFound},
      {"offline", SignalError::Offline},
      {"busy", SignalError::Busy},
      {"rejected", SignalError::Rejected},
      {"reused", SignalError::Expired},
      {"expired", SignalError::Expired},
      {"invalid_token", SignalError::Expired},
      {"forbidden", SignalError::Forbidden},
      {"unauthorized", SignalError::AuthRequired},
      {"auth_required", SignalError::AuthRequired},
      {"locked", SignalError::RateLimited},
      {"rate_limit", SignalError::RateLimited},
      {"rate_limited", SignalError::RateLimited},
  };
  // The word is more exact than the status, so it wins: a 409 with code "expired" gives Expired,
  // not Busy. A body that cannot be parsed or holds an unknown word falls through to the status,
  // where 409 gives Busy and 500 gives Unreachable.
  if (auto error = core::parse_record<ErrorBody>(body))
    for (const auto& [word, kind] : kWords)
      if (error->code == word) return kind;
  switch (status) {
    case 401:
      return SignalError::AuthRequired;
    case 403:
      return SignalError::Forbidden;
    case 404:
      return SignalError::NotFound;
    case 409:
      return SignalError::Busy;
    case 429:
      return SignalError::RateLimited;
    default:
      return SignalError::Unreachable;
  }
}

bool is_url_id(std::string_view id) { return authentication::is_valid_request_id(id); }

// The length is in bytes, and the allowed characters are those that need no escaping in a URL.
bool is_url_secret(std::string_view secret) {
  if (secret.size() != 64) return false;
  for (char c : secret)
    if (!is_unreserved(c)) return false;
  return true;
}

// The relay tickets of this client's sessions, by session and side; a few at a time.
struct SignalingClient::SessionTickets {
  // Counts entries, not sessions: a session with tickets for both sides takes two places.
  static constexpr std::size_t kMaxKept = 64;
  // Guards `by_session`, which copies of the client may use from different threads.
  std::mutex lock;
  std::map<std::pair<std::string, SessionSide>, std::string> by_session;
};

SignalingClient::SignalingClient(std::string base, networking::HttpAgent agent)
    : server_(std::move(base), std::move(agent)), tickets_(std::make_shared<SessionTickets>()) {}

// Const because it changes the shared store behind the pointer, not the client itself. A missing
// or empty ticket leaves an earlier one in place.
void SignalingClient::remember_ticket(const std::string& session_id, SessionSide side,
                                      const std::optional<std::string>& ticket) const {
  if (!ticket || ticket->empty()) return;
  std::lock_guard lock(tickets_->lock);
  auto& kept = tickets_->by_session;
  // Makes room only for a new key, since replacing a ticket does not grow the map. The entry
  // dropped is the first in key order, by session id and then side, not the oldest.
  if (kept.size() >= SessionTickets::kMaxKept && !kept.contains({session_id, side}))
    kept.erase(kept.begin());
  kept[{session_id, side}] = *ticket;
}

HeaderList SignalingClient::session_auth(std::string_view session_id,
                                         std::optional<SessionSide> side) const {
  std::lock_guard lock(tickets_->lock);
  const auto& kept = tickets_->by_session;
  // Without a named side the host's ticket is preferred and the operator's is used only when there
  // is none. With a named side the other side's ticket is never returned.
  for (const SessionSide s : {SessionSide::Host, SessionSide::Operator}) {
    if (side && *side != s) continue;
    if (auto it = kept.find({std::string(session_id), s}); it != kept.end())
      return {{"Authorization", "Bearer " + it->second}};
  }
  return {};
}

SignalResult<std::optional<authentication::InboxItem>> SignalingClient::poll_inbox(
    const authentication::PresenceProof& proof) const {
  if (server_.base().empty()) return std::unexpected(SignalError::Unreachable);
  // Written once, so the resend below carries the same proof.
  const std::string body = authentication::write_presence_proof(proof);
  auto reply = server_.post_json("/v1/signaling/inbox", body);
  if (!reply)
    reply = server_.post_json("/v1/signaling/inbox", body);  // one resend after a dropped reply
  if (!reply) {
    log_transport("signal transport failed", "other", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  // Only a missing reply is resent; an error status goes straight to its kind. A readable reply
  // without a request is a success holding nullopt.
  auto inbox = read_reply<InboxBody>(*reply);
  if (!inbox) return std::unexpected(inbox.error());
  return std::move(inbox->request);
}

SignalResult<CreatedRequest> SignalingClient::create_connection_request(
    std::string_view display_id, std::string_view viewer_label,
    const std::optional<std::string>& operator_token,
    const std::optional<authentication::OperatorProof>& proof) const {
  if (server_.base().empty()) return std::unexpected(SignalError::Unreachable);
  JsonValue body = JsonValue::object();
  body.set("displayId", JsonValue::string(display_id));
  if (proof) {
    auto value = authentication::operator_proof_to_value(*proof);
    // A proof that cannot be written ends the call before anything is sent, rather than sending
    // the request without it.
    if (!value) return std::unexpected(SignalError::Unreachable);
    body.set("operatorProof", std::move(*value));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty token counts as no token, so neither the body member nor a bare "Bearer " header is
  // sent.
  if (operator_token && !operator_token->empty()) {
    body.set("operatorToken", JsonValue::string(*operator_token));
    headers.emplace_back("Authorization", "Bearer " + *operator_token);
  }
  body.set("viewerLabel", JsonValue::string(viewer_label));
  auto reply = server_.post_json("/v1/signaling/requests", post_body(body), std::move(headers));
  if (!reply) {
    log_transport("signal request failed", "error", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  auto created = read_reply<CreateBody>(*reply);
  if (!created) return std::unexpected(created.error());
  // Withdrawing the request later needs a secret of exactly 64 characters, so a reply with any
  // other length is treated as unusable.
  if (created->claim_secret.size() != 64) return std::unexpected(SignalError::Unreachable);
  if (created->remote_desktop_ready)
    core::log_warn(kTarget, "signaling server claimed remote desktop; ignored");
  return CreatedRequest{std::move(created->request_id), std::move(created->claim_secret)};
}

SignalResult<RequestStatusReply> SignalingClient::request_status(
    std::string_view request_id, std::string_view claim_secret) const {
  // An empty claim secret is allowed and leaves out the query; a secret that is present must have
  // the full form.
  if (!is_url_id(request_id) || (!claim_secret.empty() && !is_url_secret(claim_secret)))
    return std::unexpected(SignalError::Unreachable);
  std::string path = "/v1/signaling/requests/" + networking::percent_encode(request_id);
  if (!claim_secret.empty()) path += "?claim=" + networking::percent_encode(claim_secret);
  auto reply = server_.get(path);
  if (!reply) {
    log_transport("signal transport failed", "other", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  auto status = read_reply<StatusBody>(*reply);
  if (!status) return std::unexpected(status.error());
  // A request unknown to the server is a success with the word "missing", not an error, so a
  // caller polling the state must check for that word.
  if (!status->found) return RequestStatusReply{"missing", std::nullopt};
  return RequestStatusReply{std::move(status->status), non_empty(std::move(status->session_token))};
}

SignalResult<void> SignalingClient::withdraw_connection_request(
    std::string_view request_id, std::string_view claim_secret) const {
  // Unlike the status query, an empty claim secret is refused here, since it fails the length
  // test.
  if (!is_url_id(request_id) || !is_url_secret(claim_secret))
    return std::unexpected(SignalError::Unreachable);
  JsonValue body = JsonValue::object().set("claimSecret", JsonValue::string(claim_secret));
  auto reply = server_.post_json(
      "/v1/signaling/requests/" + networking::percent_encode(request_id) + "/cancel",
      post_body(body));
  if (!reply) {
    log_transport("signal transport failed", "other", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  if (reply->status >= 400) return std::unexpected(map_error_reply(reply->status, reply->body));
  return {};
}

SignalResult<std::optional<GrantedSession>> SignalingClient::respond_to_request(
    const authentication::SignedDecision& decision,
    const std::optional<authentication::Permissions>& permissions) const {
  auto value = authentication::signed_decision_to_value(decision);
  if (!value) return std::unexpected(SignalError::Unreachable);
  // Added beside the members of the signed decision, after that record has been turned into JSON.
  if (permissions)
    value->set("permissions", authentication::permission_flags_to_value(*permissions));
  auto reply = server_.post_json("/v1/signaling/respond", post_body(*value));
  if (!reply) {
    log_transport("signal decision failed", "error", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  auto body = read_reply<DecisionBody>(*reply);
  if (!body) return std::unexpected(body.error());
  // An accepted call without a session id yields an empty optional inside a success, distinct from
  // the error kinds.
  if (!body->session_id || body->session_id->empty()) return std::optional<GrantedSession>{};
  // Must come before the return below, which moves the session id and the ticket out of the reply.
  // The ticket is copied here for later host calls.
  remember_ticket(*body->session_id, SessionSide::Host, non_empty(body->relay_ticket));
  return GrantedSession{std::move(*body->session_id), non_empty(std::move(body->relay_ticket)),
                        body->expires_unix_ms, body->permissions};
}

// The time is read from the clock at each call, so a decision should be signed just before it is
// sent.
std::expected<authentication::SignedDecision, authentication::SignedTextError> sign_decision_now(
    const authentication::DeviceIdentity& identity, std::string_view request_id,
    std::string_view decision, const core::Clock& clock) {
  return authentication::build_signed_decision(identity.display_id(), identity.public_key_hex(),
                                               identity, request_id, decision, clock.unix_ms());
}

SignalResult<std::string> SignalingClient::operator_login(std::string_view username,
                                                          std::string_view password) const {
  // Missing input or a missing server gives AuthRequired without a request.
  if (server_.base().empty() || username.empty() || password.empty())
    return std::unexpected(SignalError::AuthRequired);
  JsonValue body = JsonValue::object()
                       .set("password", JsonValue::string(password))
                       .set("username", JsonValue::string(username));
  auto reply = server_.post_json("/v1/auth/login", post_body(body));
  if (!reply) {
    core::log_info("security", "operator login failed", {{"error", reply.error().text}});
    return std::unexpected(SignalError::Unreachable);
  }
  // Checked before the general reading, which would map a plain 401 to AuthRequired and lose the
  // difference between a wrong password and an expired login.
  if (reply->status == 401) {
    core::log_info("security", "operator login rejected: bad credentials");
    return std::unexpected(SignalError::BadCredentials);
  }
  auto login = read_reply<LoginBody>(*reply);
  if (!login) {
    // Only refusals by status are logged here; a success reply that cannot be read returns
    // Unreachable without an entry.
    if (reply->status >= 400)
      core::log_info("security", "operator login rejected",
                     {{"code", reply->status}, {"failure", signal_error_name(login.error())}});
    return std::unexpected(login.error());
  }
  // A token of any other length is not handed out, so callers can rely on 64 bytes.
  if (login->token.size() != 64) return std::unexpected(SignalError::AuthRequired);
  return std::move(login->token);
}

SignalResult<RedeemBody> SignalingClient::redeem_session(std::string_view request_id,
                                                         std::string_view session_token,
                                                         std::string_view viewer_public_hex) const {
  JsonValue body = JsonValue::object()
                       .set("requestId", JsonValue::string(request_id))
                       .set("token", JsonValue::string(session_token))
                       .set("viewerPublicHex", JsonValue::string(viewer_public_hex));
  auto reply = server_.post_json("/v1/sessions/redeem", post_body(body));
  if (!reply) {
    log_transport("session redeem failed", "error", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  auto redeemed = read_reply<RedeemBody>(*reply);
  // An empty ticket is turned into nullopt before it is stored and returned, so the caller and the
  // store agree on whether there is one. The key is the session id from the reply, as the request
  // names only the request id.
  if (redeemed) {
    redeemed->relay_ticket = non_empty(std::move(redeemed->relay_ticket));
    remember_ticket(redeemed->session.session_id, SessionSide::Operator, redeemed->relay_ticket);
  }
  return redeemed;
}

SignalResult<bool> SignalingClient::session_status(std::string_view session_id) const {
  if (!is_url_id(session_id)) return std::unexpected(SignalError::Unreachable);
  auto reply = server_.get("/v1/sessions/" + networking::percent_encode(session_id));
  if (!reply) {
    log_transport("signal transport failed", "other", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  auto status = read_reply<SessionStatusBody>(*reply);
  if (!status) return std::unexpected(status.error());
  // An unknown session, a reply without session data and a closed session all give false; errors
  // are kept for calls that failed.
  return status->found && status->session && status->session->open;
}

SignalResult<void> SignalingClient::end_session(std::string_view session_id,
                                                std::string_view relay_ticket) const {
  if (!is_url_id(session_id)) return std::unexpected(SignalError::Unreachable);
  JsonValue body = JsonValue::object().set("relayTicket", JsonValue::string(relay_ticket));
  auto reply = server_.post_json("/v1/sessions/" + networking::percent_encode(session_id) + "/end",
                                 post_body(body));
  {
    // Runs whatever the reply was, so even after a failed call this client holds no ticket for the
    // session and `session_auth` returns no header. A repeated end still works, because the ticket
    // in the body comes from the caller.
    std::lock_guard lock(tickets_->lock);
    for (const SessionSide s : {SessionSide::Host, SessionSide::Operator})
      tickets_->by_session.erase({std::string(session_id), s});
  }
  if (!reply) {
    log_transport("signal transport failed", "other", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  if (reply->status >= 400) return std::unexpected(map_error_reply(reply->status, reply->body));
  return {};
}

void SignalingClient::post_session_event(std::string_view session_id, std::string_view action,
                                         std::string_view detail) const {
  // Bad arguments end the call silently, in keeping with a post whose result is discarded.
  if (server_.base().empty() || session_id.empty() || action.empty() || !is_url_id(session_id))
    return;
  JsonValue body = JsonValue::object()
                       .set("action", JsonValue::string(action))
                       .set("detail", JsonValue::string(detail));
  (void)server_.post_json("/v1/sessions/" + networking::percent_encode(session_id) + "/events",
                          post_body(body), session_auth(session_id));
}

SignalResult<PermissionFlags> SignalingClient::update_session_permissions(
    std::string_view session_id, const authentication::PresenceProof& proof,
    const authentication::Permissions& permissions) const {
  if (!is_url_id(session_id)) return std::unexpected(SignalError::Unreachable);
  auto value = authentication::presence_proof_to_value(proof);
  if (!value) return std::unexpected(SignalError::Unreachable);
  value->set("permissions", authentication::permission_flags_to_value(permissions));
  // Asks for the host's ticket by name, so a client that also holds the operator's ticket for this
  // session does not send that one. Without a host ticket the request goes out with the proof
  // alone.
  auto reply =
      server_.post_json("/v1/sessions/" + networking::percent_encode(session_id) + "/permissions",
                        post_body(*value), session_auth(session_id, SessionSide::Host));
  if (!reply) {
    log_transport("permissions update failed", "error", reply.error());
    return std::unexpected(SignalError::Unreachable);
  }
  auto updated = read_reply<PermissionsUpdateBody>(*reply);
  if (!updated) return std::unexpected(updated.error());
  // These are the permissions in the server's reply, which the caller should take as the result
  // instead of those it sent.
  return updated->permissions;
}

}  // namespace hv::desktop
