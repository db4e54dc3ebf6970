/*
 * Matches hosts with operators over a JSON HTTP interface and hands each side the ticket it needs
 * for a relay session. A host proves itself with signed presence and polls its inbox; an operator
 * files a request for the host's display ID; the host's signed answer creates the session; the
 * operator redeems a one-time token for its own ticket. The data sits in memory, in the maps of
 * State, under one mutex. Handlers bound through State's constructor run with that mutex held,
 * after a sweep of whatever is overdue. Closed sessions are queued during a call and announced to
 * listeners after the mutex is released.
 */
#include "tools/signal-server/service.hpp"

#include <array>
#include <map>
#include <mutex>
#include <optional>

#include "authentication/identity.hpp"
#include "authentication/signed_text.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "tools/signal-server/proofs.hpp"
#include "tools/signal-server/throttle.hpp"

namespace hv::signal_server {

namespace {

using core::JsonValue;

// Counted in bytes. A longer text is refused with 400 rather than cut.
constexpr std::size_t kMaxLabelBytes = 256;
constexpr std::size_t kMaxDeviceNameBytes = 256;
// A session past this count loses its oldest event for each new one.
constexpr std::size_t kMaxEventsPerSession = 200;
constexpr std::size_t kMaxEventTextBytes = 4096;

// The position of a key is its index in Permissions and in options.permission_ceiling, so a change
// of order here must be made in the ceiling too.
constexpr std::array<std::string_view, 7> kPermissionKeys = {
    "screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin"};
using Permissions = std::array<bool, 7>;

// Writes all seven keys, false ones included, so a reader need not tell a missing key from a
// refused one.
JsonValue permissions_value(const Permissions& p) {
  JsonValue v = JsonValue::object();
  for (std::size_t i = 0; i < p.size(); ++i)
    v.set(std::string(kPermissionKeys[i]), JsonValue::boolean(p[i]));
  return v;
}

// Every key optional and false by default; other keys are ignored.
core::JsonResult<void> read_permissions(const JsonValue& v, Permissions& out) {
  core::ObjectReader r(v, "struct PermissionFlags");
  Permissions p{};
  for (std::size_t i = 0; i < p.size(); ++i) r.defaulted(kPermissionKeys[i], p[i]);
  // `out` is assigned only after the whole object was read without error; on failure the caller's
  // flags stay as they were.
  if (auto done = r.finish(); !done) return done;
  out = p;
  return {};
}

HttpReply ok_reply(const JsonValue& v) { return HttpReply{200, core::write_json(v)}; }
HttpReply bad_request() { return error_reply(400, "bad_request"); }

// Operator tokens are kept by digest, so that finding one takes no time that depends on
// how much of it matches.
std::string token_key(std::string_view token) {
  // SHA-256 gives 32 bytes, so a key is 64 hex digits. login stores and operator_of searches
  // through this one function; a change here must serve both.
  return core::hex_encode(
      core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())));
}

// 32 random bytes, written as 64 hex digits. Claim secrets, session tokens, relay tickets and
// operator tokens are all made here.
std::string new_secret(core::RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  random.fill(bytes);
  return core::hex_encode(bytes);
}

// Busy: the host declined the request because it is in another session.
enum class RequestStatus {
  // Waiting for the host: inbox offers requests in this status alone, and expire turns them into
  // Expired when their time is up.
  Pending,
  // The host agreed and the session exists, but the operator has not redeemed its token yet.
  Accepted,
  // The host refused, or sent "disconnect" before there was a session.
  Rejected,
  Busy,
  // Nobody decided within request_ttl_ms. A later answer from the host gets 410.
  Expired,
  // The token was redeemed; both sides now hold their tickets.
  Session,
  // Ended after a session had been created, by the host's "disconnect" or by either party through
  // end_session.
  Disconnected,
  // Withdrawn by the operator, either undecided or accepted but not yet redeemed.
  Cancelled
};

// These words go out in the operator's status poll, so changing one changes the protocol.
std::string_view status_word(RequestStatus s) {
  switch (s) {
    case RequestStatus::Pending:
      return "pending";
    case RequestStatus::Accepted:
      return "accepted";
    case RequestStatus::Rejected:
      return "rejected";
    case RequestStatus::Busy:
      return "busy";
    case RequestStatus::Expired:
      return "expired";
    case RequestStatus::Session:
      return "session";
    case RequestStatus::Disconnected:
      return "disconnected";
    case RequestStatus::Cancelled:
      return "cancelled";
  }
  // Every enumerator returns above; this is reached only by a value outside the enumeration.
  return "expired";
}

// A known host, stored under its display ID. check_signed creates it on a first valid presence,
// and forget_device removes it.
struct Device {
  std::string public_key_hex;  // the key first seen; never replaced
  std::string source;          // the source that registered it
  std::string device_name;
  std::string os_name;
  // Wall clock of the last accepted presence, which includes inbox polls. Both the online window
  // and the device's removal are counted from it.
  std::uint64_t last_seen_ms = 0;
  bool gone = false;  // said it went offline; its next presence brings it back
  // Nonces already accepted from this device with their signatures, so that a signed body cannot
  // be used again while its timestamp is still good.
  NonceLog nonces;
};

// An operator's wish to reach one host, from its creation through the decision to the end of its
// session.
struct Request {
  std::string id;
  std::string display_id;
  std::string viewer_label;
  // Given to the creator in the reply to create_request; presenting it is what permits polling the
  // status and cancelling.
  std::string claim_secret;
  // Empty for a caller not logged in.
  std::string operator_user;
  std::optional<authentication::OperatorProof> operator_proof;  // passed on to the host
  std::string caller;  // the operator, or the source of a caller not logged in
  std::uint64_t created_ms = 0;
  std::uint64_t serial = 0;       // order of creation, also within one millisecond
  // Zero until expire first meets the request in a finished status; the time it is still kept runs
  // from here.
  std::uint64_t finished_ms = 0;  // when it was first seen decided, expired or over
  RequestStatus status = RequestStatus::Pending;
  std::string session_token;  // issued on acceptance
  // Set once by redeem. From then on the token is refused, and cancel_request leaves the session
  // alone.
  bool token_used = false;
  // Empty until acceptance. Once set, the request is dropped as soon as that session is gone from
  // the table.
  std::string session_id;
};

// An entry in a session's log, as reported by one of its parties. The time is the server's at
// arrival, not the sender's.
struct SessionEvent {
  std::string action;
  std::string detail;
  std::uint64_t at_ms = 0;
};

// Created open by respond. Each side has its own ticket, so the ticket alone tells which party is
// calling.
struct Session {
  std::string id;
  std::string request_id;
  std::string host_display_id;
  std::string host_ticket;    // the host's relay ticket
  std::string viewer_ticket;  // the operator's relay ticket
  // Empty until the operator redeems its token and names its key.
  std::string viewer_public_hex;
  // Fixed at acceptance; no later call extends it.
  std::uint64_t expires_ms = 0;
  std::uint64_t closed_ms = 0;
  // Can still be true for a moment after expires_ms, until the next sweep, so readers ask
  // session_open instead.
  bool open = true;
  Permissions permissions{};
  std::vector<SessionEvent> events;
};

struct OperatorToken {
  std::string username;
  std::uint64_t expires_ms = 0;
};

// The seven fields of a presence proof, plus whatever else the body holds.
struct PresenceBody {
  SignedFields f;
  std::string device_name;
  std::string os_name;
};

// Checks only that the fields are present and readable. Their format, the signature and the age
// are left to check_signed.
std::optional<SignedFields> read_offline_notice(core::ObjectReader& r) {
  SignedFields f;
  r.required("displayId", f.display_id)
      .required("publicKeyHex", f.public_key_hex)
      .required("timestampUnixMs", f.timestamp_ms)
      .required("nonceHex", f.nonce_hex)
      .required("signatureHex", f.signature_hex);
  if (!r.ok()) return std::nullopt;
  return f;
}

// The caller passes in its own reader, so that it can read further fields from the same body; it
// must test r.ok() again after doing so.
std::optional<PresenceBody> read_presence(core::ObjectReader& r) {
  PresenceBody b;
  r.required("displayId", b.f.display_id)
      .required("publicKeyHex", b.f.public_key_hex)
      .required("deviceName", b.device_name)
      .required("osName", b.os_name)
      .required("timestampUnixMs", b.f.timestamp_ms)
      .required("nonceHex", b.f.nonce_hex)
      .required("signatureHex", b.f.signature_hex);
  if (!r.ok()) return std::nullopt;
  return b;
}

}  // namespace

// The routes hold a pointer to this object, so it has to stay at one address for its whole life;
// SignalService keeps it behind a unique_ptr.
struct SignalService::State {
  ServiceOptions options;
  // The clock and the random source are held by reference and must outlive the service.
  const core::Clock& clock;
  core::RandomSource& random;
  Router router;
  AccountInbox account;  // keeps its own lock

  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, Device> devices;
  // Kept in step with `devices` by check_signed and forget_device; an entry is removed when its
  // count falls to zero.
  std::map<std::string, std::size_t> devices_by_source;  // registered devices per source
  std::map<std::string, Request> requests;
  // Only grows, also when requests are erased, so serials stay unique and in order of creation.
  std::uint64_t requests_created = 0;
  std::map<std::string, Session> sessions;
  std::map<std::string, OperatorToken> operator_tokens;  // by SHA-256 of the token
  FailureBackoff login_failures;                         // by source and user name
  FailureBackoff source_failures;                        // by source, over all user names
  RateLimiter lookups;                                   // by source
  std::vector<std::string> newly_closed;                 // sessions closed by the current call
  std::vector<SessionClosedListener> closed_listeners;

  // `options` is the first member declared, hence the first filled; the limits below read it
  // during their own construction.
  State(ServiceOptions o, const core::Clock& c, core::RandomSource& r)
      : options(std::move(o)),
        clock(c),
        random(r),
        account(c),
        login_failures(login_policy(options.login_failure_limit)),
        source_failures(login_policy(options.login_source_failure_limit)),
        lookups(RatePolicy{options.lookups_per_second, options.lookup_burst, options.max_sources}) {
    // Wraps a handler in the steps shared by the routes below: lock, sweep, run, collect closed
    // sessions, unlock, notify. A handler therefore runs with the mutex held and must not lock it
    // again, because std::mutex is not recursive.
    auto bind = [this](HttpReply (State::*fn)(const RouteMatch&)) {
      return [this, fn](const RouteMatch& m) {
        std::vector<std::string> closed;
        std::vector<SessionClosedListener> listeners;
        HttpReply reply;
        {
          std::lock_guard lock(mutex);
          // Swept before the handler runs, so that it meets no overdue token, no undecided request
          // past its time and no device past its keeping time.
          expire(clock.unix_ms());
          reply = (this->*fn)(m);
          // Taken out under the lock, which also leaves the list empty for the next call.
          closed.swap(newly_closed);
          // Copied, so that on_session_closed can add to the original while these run without the
          // lock.
          if (!closed.empty()) listeners = closed_listeners;
        }
        // Outside the lock: listeners may call back into the service.
        for (const auto& id : closed)
          for (const auto& listener : listeners) listener(id);
        // Returned after the listeners are done: when a caller learns that its session ended, they
        // have already been told. A slow listener delays the reply.
        return reply;
      };
    };
    router.add("POST", "/v1/devices/presence", bind(&State::presence));
    router.add("POST", "/v1/devices/offline", bind(&State::offline));
    router.add("POST", "/v1/devices/lookup", bind(&State::lookup));
    router.add("POST", "/v1/signaling/inbox", bind(&State::inbox));
    router.add("POST", "/v1/signaling/requests", bind(&State::create_request));
    // The name in braces must match the one the handler passes to m.param, since the handlers use
    // that result without testing it.
    router.add("GET", "/v1/signaling/requests/{id}", bind(&State::request_status));
    router.add("POST", "/v1/signaling/requests/{id}/cancel", bind(&State::cancel_request));
    router.add("POST", "/v1/signaling/respond", bind(&State::respond));
    router.add("POST", "/v1/auth/login", bind(&State::login));
    router.add("POST", "/v1/sessions/redeem", bind(&State::redeem));
    router.add("GET", "/v1/sessions/{id}", bind(&State::session_status));
    router.add("POST", "/v1/sessions/{id}/end", bind(&State::end_session));
    router.add("POST", "/v1/sessions/{id}/events", bind(&State::session_event));
    router.add("POST", "/v1/sessions/{id}/permissions", bind(&State::update_permissions));
    // These routes do not go through bind: they run without the service mutex and without a sweep,
    // and rely on the inbox's own lock.
    account.register_routes(router);
  }

  // Both login limits share everything but the number of free failures. It is called while members
  // are still being constructed, so it must read nothing except `options`.
  BackoffPolicy login_policy(int free_failures) const {
    return BackoffPolicy{free_failures, options.login_first_lock_ms, options.login_max_lock_ms,
                         options.login_failure_window_ms, options.max_sources};
  }

  // ---- housekeeping ----

  // Limits run on the monotonic clock: a wall clock set back lifts no lock.
  std::uint64_t monotonic_ms() const {
    // Comparable only with other values from here, not with unix_ms, which has a different origin.
    return core::whole_ms(clock.monotonic().time_since_epoch());
  }

  // The order of the steps counts: overdue sessions are closed before old ones are erased, and
  // sessions are erased before requests, because a request goes when its session has gone. The
  // caller must hold the mutex.
  void expire(std::uint64_t now) {
    // With request_ttl_ms at 60000, a request made at 1000 is still pending at 60999 and expired
    // at 61000.
    for (auto& [id, r] : requests)
      if (r.status == RequestStatus::Pending && r.created_ms + options.request_ttl_ms <= now)
        r.status = RequestStatus::Expired;
    // Removing overdue tokens here is what ends a login; operator_of makes no time check of its
    // own.
    for (auto it = operator_tokens.begin(); it != operator_tokens.end();)
      it = it->second.expires_ms <= now ? operator_tokens.erase(it) : std::next(it);
    // Requests and sessions are forgotten shortly after they stopped mattering.
    const std::uint64_t keep = options.finished_keep_ms;
    // Goes through close_session, so that listeners also hear of a session that simply ran out.
    // Only fields change, so the iteration is not disturbed.
    for (auto& [id, s] : sessions)
      if (s.open && s.expires_ms <= now) close_session(s);
    // With finished_keep_ms at 30000, a session closed at 5000 is erased by the first sweep at or
    // after 35000. Until then its status can still be asked.
    for (auto it = sessions.begin(); it != sessions.end();)
      it = !it->second.open && it->second.closed_ms + keep <= now ? sessions.erase(it)
                                                                  : std::next(it);
    for (auto it = requests.begin(); it != requests.end();) {
      Request& r = it->second;
      const bool is_live = live(r);
      // The first sweep that finds the request finished sets the time. A decision made by a
      // handler is thus stamped by the next call, and the keeping time starts there.
      if (!is_live && r.finished_ms == 0) r.finished_ms = now;
      // The second test is needed for a session that ran out: its request still says Accepted or
      // Session, counts as live, and would otherwise stay for good.
      it = (!is_live && r.finished_ms + keep <= now) ||
                   (!r.session_id.empty() && !sessions.contains(r.session_id))
               ? requests.erase(it)
               : std::next(it);
    }
    for (auto it = devices.begin(); it != devices.end();)
      it = it->second.last_seen_ms + options.device_ttl_ms <= now ? forget_device(it)
                                                                  : std::next(it);
  }

  // Devices are erased only through here, so that the count of their source stays right. Returns
  // the next device, which lets a loop go on after the removal.
  std::map<std::string, Device>::iterator forget_device(
      std::map<std::string, Device>::iterator it) {
    // Done before the erase, because the source name is stored in the device itself.
    if (auto count = devices_by_source.find(it->second.source); count != devices_by_source.end())
      if (--count->second == 0) devices_by_source.erase(count);
    return devices.erase(it);
  }

  // A live request is never evicted to make room and gets no finishing time.
  bool live(const Request& r) const {
    return r.status == RequestStatus::Pending || r.status == RequestStatus::Accepted ||
           r.status == RequestStatus::Session;
  }

  // Makes room in a full request table: the request finished longest ago goes (it was
  // kept only for its last status polls). False when every request is still live.
  bool evict_finished_request() {
    // Among the requests no longer live, the choice goes by serial, so the one created earliest is
    // taken.
    auto oldest = requests.end();
    for (auto it = requests.begin(); it != requests.end(); ++it)
      if (!live(it->second) &&
          (oldest == requests.end() || it->second.serial < oldest->second.serial))
        oldest = it;
    if (oldest == requests.end()) return false;
    requests.erase(oldest);
    return true;
  }

  bool online(const Device& d, std::uint64_t now) const {
    // With a window of 30000, a device last seen at 10000 is online up to 39999 and offline from
    // 40000. One that signed off is offline at once.
    return !d.gone && d.last_seen_ms + options.online_window_ms > now;
  }

  bool session_open(const Session& s, std::uint64_t now) const {
    // The time is tested as well as the flag, because session_view gets here without a sweep
    // first.
    return s.open && now < s.expires_ms;
  }

  // Marks the session closed; its relay and stores are let go once the call is done.
  void close_session(Session& s) {
    // Closing again does nothing: the first closing time stands and listeners are not told twice.
    if (!s.open) return;
    s.open = false;
    s.closed_ms = clock.unix_ms();
    // Only queued here; bind delivers it. A close made outside a bound handler would wait until
    // the next bound call.
    newly_closed.push_back(s.id);
  }

  // 401 without a bearer ticket, 403 when it is not that of `party` (or of either party).
  std::optional<HttpReply> refuse_stranger(const Session& s, std::string_view authorization,
                                           std::optional<SessionParty> party) const {
    if (authorization.empty()) return error_reply(401, "auth_required");
    const auto sender = party_of(s, authorization);
    // A header that holds no usable bearer token ends here too, with 403; 401 is kept for a header
    // that is empty.
    if (!sender || (party && *sender != *party)) return error_reply(403, "forbidden");
    return std::nullopt;
  }

  // Which party of the session sent its relay ticket as the bearer token.
  std::optional<SessionParty> party_of(const Session& s, std::string_view authorization) const {
    // The two tickets differ, so a match also tells the role.
    return party_by_ticket(authorization, s.host_ticket, s.viewer_ticket);
  }

  // Makes room for a new device: the offline one silent longest goes. False when every
  // device is online.
  bool evict_silent_device(std::uint64_t now) {
    // Online devices are passed over. One that signed off counts as offline immediately and may
    // go, however recently it was seen.
    auto oldest = devices.end();
    for (auto it = devices.begin(); it != devices.end(); ++it)
      if (!online(it->second, now) &&
          (oldest == devices.end() || it->second.last_seen_ms < oldest->second.last_seen_ms))
        oldest = it;
    if (oldest == devices.end()) return false;
    forget_device(oldest);
    return true;
  }

  // Checks a host's signed fields and `text`; on success the device (pinned to its
  // first key) is returned. `may_register` lets a first presence pin a new device.
  // `may_resend` accepts one identical resend of a signed body (same nonce and signature).
  // `source` is the caller's; a new device counts against it.
  std::expected<Device*, HttpReply> check_signed(const SignedFields& f, std::string_view text,
                                                 const std::string& source, bool may_register,
                                                 bool may_resend = false) {
    // Format first, so that only well-formed hex reaches the verifier: 64 digits for a 32-byte
    // key, 32 for a 16-byte nonce, 128 for a 64-byte signature.
    if (!authentication::is_display_id(f.display_id) || !is_lower_hex(f.public_key_hex, 64) ||
        !is_lower_hex(f.nonce_hex, 32) || !is_lower_hex(f.signature_hex, 128))
      return std::unexpected(bad_request());
    // Comes before the device table is looked at: without a valid signature the answer is 401
    // whether or not the device is known.
    if (!verify_ed25519(f.public_key_hex, text, f.signature_hex))
      return std::unexpected(error_reply(401, "unauthorized"));
    // A display ID belongs to the key it is derived from; nobody can claim another's.
    if (!display_id_matches_key(f.display_id, f.public_key_hex))
      return std::unexpected(error_reply(403, "forbidden"));
    auto it = devices.find(f.display_id);
    // A display ID is much shorter than a key, so two keys can lead to the same one. The key that
    // registered first holds it for as long as the device is remembered.
    if (it != devices.end() && it->second.public_key_hex != f.public_key_hex)
      return std::unexpected(error_reply(403, "forbidden"));
    if (it == devices.end() && !may_register) return std::unexpected(error_reply(403, "forbidden"));
    const std::uint64_t now = clock.unix_ms();
    // The wide type keeps a sum near the top of the 64-bit range from wrapping round to a small
    // number.
    const core::uint128 skew = options.proof_max_skew_ms;
    // Both ends are included: at 100000 with a skew of 30000, timestamps from 70000 to 130000
    // pass.
    if (f.timestamp_ms + skew < now || f.timestamp_ms > static_cast<core::uint128>(now) + skew)
      return std::unexpected(error_reply(401, "expired"));
    if (it == devices.end()) {
      // One source cannot register devices without end: throw-away keys would fill the
      // table and refuse every other source's new device.
      auto& registered = devices_by_source[source];
      // Tested before any eviction, so that a source at its limit cannot push out another source's
      // device. With a limit of 3, the fourth new device is refused.
      if (registered >= options.max_devices_per_source) {
        return std::unexpected(error_reply(429, "source_device_limit"));
      }
      // The eviction runs only when the table is full, and the new device is refused if everyone
      // in it is online.
      if (devices.size() >= options.max_devices && !evict_silent_device(now))
        return std::unexpected(error_reply(429, "rate_limited"));
      it = devices.emplace(f.display_id, Device{}).first;
      it->second.public_key_hex = f.public_key_hex;
      it->second.source = source;
      // Looked up again instead of using `registered`: if the eviction took this source's last
      // device, its entry was erased and that reference with it.
      ++devices_by_source[source];
    }
    // Twice the skew covers the longest life of a body. With a skew of 30000, one stamped 130000
    // and received at 100000 stays acceptable until 160000, which is 60000 later.
    const NonceUse use = it->second.nonces.remember(f.nonce_hex, f.signature_hex, now,
                                                    2 * options.proof_max_skew_ms);
    // An identical resend passes only where the handler asked for it; the same nonce under another
    // signature is refused in either case.
    if (use == NonceUse::Reused || (use == NonceUse::IdenticalResend && !may_resend))
      return std::unexpected(error_reply(409, "reused"));
    // Points into the map. std::map does not move its elements, so it holds until the device is
    // erased, and the handler's lock prevents that from another thread.
    return &it->second;
  }

  // The path for calls that count as a sign of life: presence, inbox and update_permissions. It
  // may register a new device.
  std::expected<Device*, HttpReply> check_presence(const PresenceBody& b, const std::string& source,
                                                   bool may_resend = false) {
    // Checked before the signature, so that overlong names are never stored, not even when
    // correctly signed.
    if (b.device_name.size() > kMaxDeviceNameBytes || b.os_name.size() > kMaxDeviceNameBytes)
      return std::unexpected(bad_request());
    // Both names are part of the signed text, so a changed name fails the signature.
    auto device = check_signed(b.f, presence_signing_text(b.f, b.device_name, b.os_name), source,
                               true, may_resend);
    // Names and times change only after every check has passed; a refused body does not keep a
    // device online.
    if (device) {
      (*device)->device_name = b.device_name;
      (*device)->os_name = b.os_name;
      (*device)->last_seen_ms = clock.unix_ms();
      (*device)->gone = false;
    }
    return device;
  }

  // ---- endpoints ----

  HttpReply presence(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    core::ObjectReader r(*doc);
    std::string app_version;
    auto body = read_presence(r);
    // Optional, and not stored. It is outside the signed text, so nothing may be decided on it.
    r.defaulted("appVersion", app_version);
    if (!body || !r.ok()) return bad_request();
    auto device = check_presence(*body, m.call.source);
    if (!device) return device.error();
    return ok_reply(JsonValue::object().set("ok", JsonValue::boolean(true)));
  }

  // A device that quits: offline at once instead of after the online window. Only a
  // device already known, with the key it registered, and a fresh notice.
  HttpReply offline(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    core::ObjectReader r(*doc);
    auto notice = read_offline_notice(r);
    if (!notice) return bad_request();
    // Registering is not allowed here: a notice from an unknown device gets 403 instead of
    // creating an entry just to mark it gone. last_seen_ms is left alone, so the keeping time
    // still runs from the last presence.
    auto device = check_signed(*notice, offline_signing_text(*notice), m.call.source, false);
    if (!device) return device.error();
    (*device)->gone = true;
    return ok_reply(JsonValue::object().set("ok", JsonValue::boolean(true)));
  }

  HttpReply lookup(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    std::string display_id;
    core::ObjectReader r(*doc);
    r.required("displayId", display_id);
    if (!r.ok()) return bad_request();
    // Charged before the ID is examined, so guesses that are not even valid IDs count too. Bodies
    // that cannot be read were turned away before and cost nothing.
    if (!lookups.take(m.call.source, monotonic_ms())) return error_reply(429, "rate_limited");
    // Read as the client reads a typed code: "123 456 789" is 123456789.
    const auto normalized = authentication::normalize_display_id(display_id);
    // An ID that cannot be normalized is reported as not found, like an unknown one, rather than
    // as a bad request.
    const auto it = normalized ? devices.find(*normalized) : devices.end();
    const bool found = it != devices.end();
    const bool is_online = found && online(it->second, clock.unix_ms());
    JsonValue reply = JsonValue::object()
                          .set("found", JsonValue::boolean(found))
                          .set("online", JsonValue::boolean(is_online));
    // The device's key, so that the operator can check the host's signed channel offer.
    if (found) reply.set("publicKeyHex", JsonValue::string(it->second.public_key_hex));
    return ok_reply(std::move(reply));
  }

  // The poll carries a full presence proof, so a host that polls often enough stays online without
  // separate presence calls.
  HttpReply inbox(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    core::ObjectReader r(*doc);
    auto body = read_presence(r);
    if (!body || !r.ok()) return bad_request();
    // A poll is resent once, unchanged, after a transport failure: answered again.
    auto device = check_presence(*body, m.call.source, true);
    if (!device) return device.error();
    const Request* pending = nullptr;
    // Picks the oldest undecided request for this host. serial is compared because two requests
    // may share a millisecond. The poll changes nothing in the request, so it is offered again
    // until it is decided, withdrawn or expired.
    for (const auto& [id, req] : requests)
      if (req.display_id == body->f.display_id && req.status == RequestStatus::Pending &&
          (!pending || req.serial < pending->serial))
        pending = &req;
    JsonValue reply = JsonValue::object();
    if (pending) {
      JsonValue item = JsonValue::object()
                           .set("requestId", JsonValue::string(pending->id))
                           .set("viewerLabel", JsonValue::string(pending->viewer_label))
                           .set("createdUnixMs", JsonValue::number(pending->created_ms));
      if (pending->operator_proof) {
        // A proof that cannot be written is left out and the request still goes to the host.
        if (auto proof = authentication::operator_proof_to_value(*pending->operator_proof))
          item.set("operatorProof", std::move(*proof));
      }
      reply.set("request", std::move(item));
    } else {
      // An explicit null tells the host that nothing is waiting.
      reply.set("request", JsonValue::null());
    }
    return ok_reply(reply);
  }

  // The operator behind a bearer token or body token; empty when none was given.
  std::expected<std::string, HttpReply> operator_of(std::string_view header,
                                                    const std::optional<std::string>& body_token) {
    // A header and a body token are both accepted. The result is a user name, an empty string for
    // an anonymous caller where login is not required, or the reply to send.
    std::optional<std::string> token;
    if (!header.empty()) {
      const auto bearer = bearer_token(header);
      // A header that is present but unusable is an error; the body token is not tried in its
      // place.
      if (!bearer) return std::unexpected(error_reply(401, "invalid_token"));
      token = std::string(*bearer);
    }
    if (body_token && !body_token->empty()) {
      // When both are given they must be the same token, so that no call can be read as coming
      // from two operators.
      if (token && !secrets_equal(*token, *body_token))
        return std::unexpected(error_reply(401, "invalid_token"));
      token = body_token;
    }
    // An empty body token counts as none given.
    if (!token) {
      if (options.require_operator_login) return std::unexpected(error_reply(401, "auth_required"));
      return std::string();
    }
    const auto it = operator_tokens.find(token_key(*token));
    if (it == operator_tokens.end()) return std::unexpected(error_reply(401, "invalid_token"));
    return it->second.username;
  }

  // Nothing is stored until every check has passed, so a refused call leaves no half-made request.
  HttpReply create_request(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    std::string display_id, label;
    std::optional<std::string> token;
    std::optional<authentication::OperatorProof> proof;
    core::ObjectReader r(*doc);
    r.required("displayId", display_id)
        .optional("operatorProof", proof)
        .required("viewerLabel", label)
        .optional("operatorToken", token);
    // The label is measured in bytes: 256 ASCII characters fit, but 100 characters of three bytes
    // each make 300 and do not.
    if (!r.ok() || label.size() > kMaxLabelBytes) return bad_request();
    // The host checks the signature; kept here only in its shape.
    if (proof && (!is_lower_hex(proof->public_key_hex, 64) || !is_lower_hex(proof->nonce_hex, 32) ||
                  !is_lower_hex(proof->signature_hex, 128) ||
                  !authentication::operator_proof_to_value(*proof)))
      return bad_request();
    auto user = operator_of(m.call.authorization, token);
    if (!user) return user.error();
    const auto normalized = authentication::normalize_display_id(display_id);
    if (!normalized) return error_reply(404, "not_found");
    // From here on the normalized form is used, since it is the form under which devices are
    // stored and inbox compares.
    display_id = *normalized;
    const auto device = devices.find(display_id);
    if (device == devices.end()) return error_reply(404, "not_found");
    const std::uint64_t now = clock.unix_ms();
    if (!online(device->second, now)) return error_reply(409, "offline");
    // One undecided request per caller and host, so that a stranger's request leaves the
    // host free for its own operators; a caller not logged in holds only a few at once.
    const bool anonymous = user->empty();
    // The prefixes keep the two kinds apart: a user name that happens to read like a source does
    // not share that source's limits.
    const std::string caller = anonymous ? "source " + m.call.source : "operator " + *user;
    // Undecided requests of this caller, its requests in any status, and undecided requests for
    // this host from any caller, gathered in one pass.
    std::size_t callers_pending = 0, callers_held = 0, devices_pending = 0;
    for (const auto& [id, req] : requests) {
      const bool pending = req.status == RequestStatus::Pending;
      if (pending && req.display_id == display_id) ++devices_pending;
      if (req.caller != caller) continue;
      ++callers_held;
      if (!pending) continue;
      // Returning from the middle of the pass is fine because nothing has been changed yet.
      if (req.display_id == display_id) return error_reply(409, "busy");
      ++callers_pending;
    }
    // Applies to callers not logged in; operators are bound by the limits below.
    if (anonymous && callers_pending >= options.max_pending_per_source)
      return error_reply(429, "rate_limited");
    // Finished requests count too: created and rejected at once, they would otherwise
    // fill the table for as long as they are kept.
    if (callers_held >= options.max_requests_per_caller) return error_reply(429, "rate_limited");
    // Bounds the queue in front of one host, whoever fills it.
    if (devices_pending >= options.max_pending_per_device) return error_reply(409, "busy");
    // Last of the checks, so that a finished request is not given up for a new one that would be
    // refused anyway.
    if (requests.size() >= options.max_requests && !evict_finished_request())
      return error_reply(429, "rate_limited");
    Request req;
    req.id = core::new_uuid_text(random);
    req.display_id = display_id;
    req.viewer_label = label;
    req.claim_secret = new_secret(random);
    req.operator_user = *user;
    req.operator_proof = std::move(proof);
    req.caller = caller;
    req.created_ms = now;
    // Incremented first, so the first request gets serial 1.
    req.serial = ++requests_created;
    // Built while req still holds its strings; it is moved into the table below.
    JsonValue reply = JsonValue::object()
                          .set("requestId", JsonValue::string(req.id))
                          .set("claimSecret", JsonValue::string(req.claim_secret))
                          .set("remoteDesktopReady", JsonValue::boolean(false));
    // The key is copied from req.id before req is moved, because a pair fills its first member
    // first.
    requests.emplace(req.id, std::move(req));
    return ok_reply(reply);
  }

  HttpReply request_status(const RouteMatch& m) {
    const auto it = requests.find(*m.param("id"));
    // Answered before the claim is examined: a request that was swept or evicted simply reads as
    // not found.
    if (it == requests.end())
      return ok_reply(JsonValue::object().set("found", JsonValue::boolean(false)));
    const Request& req = it->second;
    const auto claim = m.query_value("claim");
    if (!claim) return error_reply(401, "auth_required");
    if (!secrets_equal(*claim, req.claim_secret)) return error_reply(403, "forbidden");
    JsonValue reply = JsonValue::object()
                          .set("found", JsonValue::boolean(true))
                          .set("status", JsonValue::string(status_word(req.status)));
    // Sent with each poll until it is redeemed, so that a lost reply does not cost the operator
    // its session.
    if (req.status == RequestStatus::Accepted && !req.token_used)
      reply.set("sessionToken", JsonValue::string(req.session_token));
    return ok_reply(reply);
  }

  // The operator withdraws its request (proved by the claim secret): the host's inbox no
  // longer offers it, and an acceptance that the operator never took up ends with it.
  HttpReply cancel_request(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    std::string claim;
    core::ObjectReader r(*doc);
    r.required("claimSecret", claim);
    if (!r.ok()) return bad_request();
    const auto it = requests.find(*m.param("id"));
    if (it == requests.end()) return error_reply(404, "not_found");
    Request& req = it->second;
    if (!secrets_equal(claim, req.claim_secret)) return error_reply(403, "forbidden");
    // Accepted but not redeemed: the operator holds no relay ticket yet, so withdrawing is still
    // possible.
    const bool untaken = req.status == RequestStatus::Accepted && !req.token_used;
    // For a finished request this is a success without effect, which makes a repeated cancel
    // harmless. A running session is not ended this way; that takes end_session.
    if (req.status != RequestStatus::Pending && !untaken) return ok_reply(JsonValue::object());
    // An undecided request has no session to find. An accepted one has, and closing it tells the
    // listeners.
    if (auto s = sessions.find(req.session_id); s != sessions.end()) close_session(s->second);
    req.status = RequestStatus::Cancelled;
    return ok_reply(JsonValue::object());
  }

  // One signed message from the host covers four decisions. An acceptance creates the session and
  // returns the host's ticket; "disconnect" is the one decision that is taken after the first
  // answer.
  HttpReply respond(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    SignedFields f;
    std::string request_id, decision;
    std::optional<Permissions> permissions;
    core::ObjectReader r(*doc);
    r.required("decision", decision)
        .required("displayId", f.display_id)
        .required("nonceHex", f.nonce_hex)
        .custom("permissions", false,
                [&](const JsonValue& v) {
                  // Filled apart, so that `permissions` is set only when the whole object was
                  // readable.
                  Permissions p{};
                  auto done = read_permissions(v, p);
                  if (done) permissions = p;
                  return done;
                })
        .required("publicKeyHex", f.public_key_hex)
        .required("requestId", request_id)
        .required("signatureHex", f.signature_hex)
        .required("timestampUnixMs", f.timestamp_ms);
    if (!r.ok()) return bad_request();
    if (decision != "accept" && decision != "reject" && decision != "busy" &&
        decision != "disconnect")
      return bad_request();
    if (!authentication::is_valid_request_id(request_id)) return bad_request();
    // The signed text includes the request ID and the decision, so a signed "reject" cannot be
    // turned into an "accept" or moved to another request.
    auto device =
        check_signed(f, decision_signing_text(f, request_id, decision), m.call.source, false);
    if (!device) return device.error();
    const auto it = requests.find(request_id);
    if (it == requests.end()) return error_reply(404, "not_found");
    Request& req = it->second;
    // A valid host may answer only requests addressed to it.
    if (req.display_id != f.display_id) return error_reply(403, "forbidden");
    const std::uint64_t now = clock.unix_ms();

    // Handled ahead of the status checks because it applies to accepted and running requests, for
    // which they would return 409.
    if (decision == "disconnect") {
      if (auto s = sessions.find(req.session_id); s != sessions.end()) close_session(s->second);
      // A finished request keeps its status. A live one becomes Rejected if it never had a session
      // and Disconnected if it did.
      if (req.status == RequestStatus::Pending || req.status == RequestStatus::Accepted ||
          req.status == RequestStatus::Session)
        req.status = req.session_id.empty() ? RequestStatus::Rejected : RequestStatus::Disconnected;
      return ok_reply(JsonValue::object());
    }
    // 410 tells the host that it came too late or the operator withdrew; 409 below tells it that
    // an answer was already given.
    if (req.status == RequestStatus::Expired || req.status == RequestStatus::Cancelled)
      return error_reply(410, "expired");
    if (req.status != RequestStatus::Pending) return error_reply(409, "reused");
    if (decision == "reject" || decision == "busy") {
      req.status = decision == "reject" ? RequestStatus::Rejected : RequestStatus::Busy;
      return ok_reply(JsonValue::object());
    }
    // Without a permissions object the acceptance grants nothing.
    Permissions granted = permissions.value_or(Permissions{});
    // A permission needs both the host's grant and the ceiling: if the host grants mouse and files
    // and the ceiling allows screen and mouse, only mouse remains.
    for (std::size_t i = 0; i < granted.size(); ++i)
      granted[i] = granted[i] && options.permission_ceiling[i];
    Session s;
    s.id = core::new_uuid_text(random);
    s.request_id = req.id;
    s.host_display_id = req.display_id;
    s.host_ticket = new_secret(random);
    // Kept back until redeem; the reply below carries the host's ticket alone.
    s.viewer_ticket = new_secret(random);
    // The time runs from acceptance, not from redemption, so an operator that waits has less of
    // it.
    s.expires_ms = now + options.session_ttl_ms;
    s.permissions = granted;
    req.status = RequestStatus::Accepted;
    req.session_token = new_secret(random);
    // The request and the session each hold the other's ID: cancelling and sweeping go one way,
    // end_session goes the other.
    req.session_id = s.id;
    // Built before s is moved into the table.
    JsonValue reply = JsonValue::object()
                          .set("sessionId", JsonValue::string(s.id))
                          .set("relayTicket", JsonValue::string(s.host_ticket))
                          .set("expiresUnixMs", JsonValue::number(s.expires_ms))
                          .set("permissions", permissions_value(s.permissions));
    sessions.emplace(s.id, std::move(s));
    return ok_reply(reply);
  }

  // Checks two limits, the source over all names and the source together with one name, before a
  // password result has any effect.
  HttpReply login(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    std::string username, password;
    core::ObjectReader r(*doc);
    r.required("password", password).required("username", username);
    if (!r.ok()) return bad_request();
    // The limits use the monotonic clock; the token's end further down uses the wall clock, which
    // is what expire compares it with.
    const std::uint64_t now = monotonic_ms();
    // A source that failed too often waits, whatever name it tries next.
    const std::string& source = m.call.source;
    // A locked source is refused even with the right password.
    if (source_failures.wait_ms(source, now) > 0) return error_reply(429, "locked");
    // Every user is compared, each in constant time, so that timing tells nothing.
    bool known = false, matched = false;
    for (const auto& u : options.users) {
      const bool name_ok = secrets_equal(u.username, username);
      const bool password_ok = secrets_equal(u.password, password);
      // name_ok was worked out beforehand, so the short circuit skips no comparison.
      known = known || name_ok;
      if (name_ok && password_ok) matched = true;
    }
    // A name locks only for the source that failed with it, so that a stranger's guesses
    // leave the owner free elsewhere. Failures are kept only for user names that exist.
    const std::string pair = source + '\0' + username;
    if (known && login_failures.wait_ms(pair, now) > 0) return error_reply(429, "locked");
    if (!matched) {
      // Counted for each failed attempt, unknown names included, so trying many names also leads
      // to a lock.
      source_failures.fail(source, now);
      if (known) login_failures.fail(pair, now);
      return error_reply(401, "unauthorized");
    }
    // The source's own count is left standing, so one valid login does not wipe out its failures
    // with other names.
    login_failures.clear(pair);
    const std::uint64_t wall_now = clock.unix_ms();
    const std::string token = new_secret(random);
    // The table gets the digest; the token itself goes out in the reply and is not kept.
    operator_tokens[token_key(token)] =
        OperatorToken{username, wall_now + options.operator_token_ttl_ms};
    return ok_reply(JsonValue::object().set("token", JsonValue::string(token)));
  }

  // Turns the token from an acceptance into the operator's relay ticket, once, and records the
  // operator's public key in the session.
  HttpReply redeem(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    std::string request_id, token, viewer_public;
    core::ObjectReader r(*doc);
    r.required("requestId", request_id)
        .required("token", token)
        .required("viewerPublicHex", viewer_public);
    if (!r.ok() || !is_lower_hex(viewer_public, 64)) return bad_request();
    const auto it = requests.find(request_id);
    if (it == requests.end()) return error_reply(404, "not_found");
    Request& req = it->second;
    // Before acceptance there is no token, and the empty test keeps an empty one in the body from
    // matching it.
    if (req.session_token.empty() || !secrets_equal(token, req.session_token))
      return error_reply(401, "invalid_token");
    // After the comparison, so that only the holder of the right token learns that it was used.
    if (req.token_used) return error_reply(409, "reused");
    const auto s = sessions.find(req.session_id);
    // The session may have been closed or have run out between acceptance and this call.
    if (s == sessions.end() || !session_open(s->second, clock.unix_ms()))
      return error_reply(410, "expired");
    // Set together with the status and only after every check, so a failed attempt does not use up
    // the token.
    req.token_used = true;
    req.status = RequestStatus::Session;
    Session& session = s->second;
    session.viewer_public_hex = viewer_public;
    JsonValue reply =
        JsonValue::object()
            .set("session", JsonValue::object()
                                .set("sessionId", JsonValue::string(session.id))
                                .set("expiresUnixMs", JsonValue::number(session.expires_ms))
                                .set("permissions", permissions_value(session.permissions)))
            .set("relayTicket", JsonValue::string(session.viewer_ticket));
    return ok_reply(reply);
  }

  HttpReply session_status(const RouteMatch& m) {
    const auto it = sessions.find(*m.param("id"));
    // A closed session answers "open": false until the sweep erases it, and "found": false from
    // then on.
    if (it == sessions.end())
      return ok_reply(JsonValue::object().set("found", JsonValue::boolean(false)));
    return ok_reply(
        JsonValue::object()
            .set("found", JsonValue::boolean(true))
            .set("session", JsonValue::object().set("open", JsonValue::boolean(session_open(
                                                                it->second, clock.unix_ms())))));
  }

  HttpReply end_session(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    std::string ticket;
    core::ObjectReader r(*doc);
    r.required("relayTicket", ticket);
    if (!r.ok()) return bad_request();
    const auto it = sessions.find(*m.param("id"));
    if (it == sessions.end()) return error_reply(404, "not_found");
    // The ticket comes in the body here; the prefix gives it the form party_by_ticket expects, so
    // both routes share one comparison. Either party may end the session.
    if (!party_by_ticket("Bearer " + ticket, it->second.host_ticket, it->second.viewer_ticket))
      return error_reply(403, "forbidden");
    close_session(it->second);
    // The request can be gone before its session, having been evicted to make room, so it is
    // looked up and not assumed.
    if (auto req = requests.find(it->second.request_id); req != requests.end())
      req->second.status = RequestStatus::Disconnected;
    return ok_reply(JsonValue::object().set("ok", JsonValue::boolean(true)));
  }

  HttpReply session_event(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    std::string action, detail;
    core::ObjectReader r(*doc);
    r.required("action", action).required("detail", detail);
    // The action must not be empty, the detail may be. Each may be up to 4096 bytes.
    if (!r.ok() || action.empty() || action.size() > kMaxEventTextBytes ||
        detail.size() > kMaxEventTextBytes)
      return bad_request();
    const auto it = sessions.find(*m.param("id"));
    if (it == sessions.end()) return error_reply(404, "not_found");
    if (auto refused = refuse_stranger(it->second, m.call.authorization, std::nullopt))
      return *refused;
    auto& events = it->second.events;
    // Makes room first: with 200 events stored, the next one pushes out the oldest and the count
    // stays at 200.
    if (events.size() >= kMaxEventsPerSession) events.erase(events.begin());
    events.push_back(SessionEvent{action, detail, clock.unix_ms()});
    return ok_reply(JsonValue::object().set("ok", JsonValue::boolean(true)));
  }

  HttpReply update_permissions(const RouteMatch& m) {
    auto doc = core::parse_json(m.call.body);
    if (!doc) return bad_request();
    core::ObjectReader r(*doc);
    // The presence fields and the permissions are in one body, read by one reader, so the r.ok()
    // below covers both.
    auto body = read_presence(r);
    Permissions p{};
    // Required here, unlike in respond. Keys left out read as false, so the body states the
    // complete new set and not a change to the old one.
    r.custom("permissions", true, [&](const JsonValue& v) { return read_permissions(v, p); });
    if (!body || !r.ok()) return bad_request();
    const auto it = sessions.find(*m.param("id"));
    if (it == sessions.end()) return error_reply(404, "not_found");
    // The operator's ticket gets 403 here: it cannot change its own permissions.
    if (auto refused = refuse_stranger(it->second, m.call.authorization, SessionParty::Host))
      return *refused;
    // The ticket shows the party, this shows the device. It may add or evict a device but does not
    // touch sessions, so `it` stays valid.
    auto device = check_presence(*body, m.call.source);
    if (!device) return device.error();
    Session& s = it->second;
    // The signature must come from this session's host, not just from some registered device.
    if (s.host_display_id != body->f.display_id) return error_reply(403, "forbidden");
    if (!session_open(s, clock.unix_ms())) return error_reply(410, "expired");
    s.permissions = p;
    return ok_reply(JsonValue::object().set("permissions", permissions_value(s.permissions)));
  }

  // ---- test dump ----

  std::string dump(const SignalService::SessionDumpAddition& add) const {
    // Works in two steps: everything guarded by the mutex is copied into JSON values under it,
    // then the additions are merged and the text is written without it.
    JsonValue devs = JsonValue::object();
    JsonValue reqs = JsonValue::object();
    std::vector<std::pair<std::string, JsonValue>> sess;
    JsonValue limits = JsonValue::object();
    std::size_t tokens = 0;
    {
      // Locked here because this call does not come through bind. No sweep runs either, so overdue
      // entries still show with their last status.
      std::lock_guard lock(mutex);
      for (const auto& [id, d] : devices)
        devs.set(id, JsonValue::object()
                         .set("publicKeyHex", JsonValue::string(d.public_key_hex))
                         .set("deviceName", JsonValue::string(d.device_name))
                         .set("osName", JsonValue::string(d.os_name))
                         .set("lastSeenUnixMs", JsonValue::number(d.last_seen_ms))
                         .set("noncesKept", JsonValue::number(d.nonces.size())));
      for (const auto& [id, q] : requests)
        reqs.set(id, JsonValue::object()
                         .set("displayId", JsonValue::string(q.display_id))
                         .set("viewerLabel", JsonValue::string(q.viewer_label))
                         .set("claimSecret", JsonValue::string(q.claim_secret))
                         .set("operator", JsonValue::string(q.operator_user))
                         .set("createdUnixMs", JsonValue::number(q.created_ms))
                         .set("status", JsonValue::string(status_word(q.status)))
                         .set("sessionToken", JsonValue::string(q.session_token))
                         .set("tokenUsed", JsonValue::boolean(q.token_used))
                         .set("sessionId", JsonValue::string(q.session_id)));
      for (const auto& [id, s] : sessions) {
        JsonValue events = JsonValue::array();
        for (const auto& e : s.events)
          events.push(JsonValue::object()
                          .set("action", JsonValue::string(e.action))
                          .set("detail", JsonValue::string(e.detail))
                          .set("atUnixMs", JsonValue::number(e.at_ms)));
        sess.emplace_back(id, JsonValue::object()
                                  .set("requestId", JsonValue::string(s.request_id))
                                  .set("hostDisplayId", JsonValue::string(s.host_display_id))
                                  .set("hostTicket", JsonValue::string(s.host_ticket))
                                  .set("viewerTicket", JsonValue::string(s.viewer_ticket))
                                  .set("viewerPublicHex", JsonValue::string(s.viewer_public_hex))
                                  .set("expiresUnixMs", JsonValue::number(s.expires_ms))
                                  .set("open", JsonValue::boolean(s.open))
                                  .set("permissions", permissions_value(s.permissions))
                                  .set("events", std::move(events)));
      }
      // Only the number of operator tokens is reported.
      tokens = operator_tokens.size();
      limits.set("loginNames", JsonValue::number(login_failures.size()))
          .set("loginSources", JsonValue::number(source_failures.size()))
          .set("lookupSources", JsonValue::number(lookups.size()));
    }
    // The additions come from the relays and the envelope store, whose locks are taken
    // before the service's elsewhere: never under it.
    JsonValue sessions_value = JsonValue::object();
    for (auto& [id, entry] : sess) {
      // `add` may be empty, in which case the sessions are written as they are.
      if (add) add(id, entry);
      sessions_value.set(id, std::move(entry));
    }
    return core::write_json(JsonValue::object()
                                .set("devices", std::move(devs))
                                .set("requests", std::move(reqs))
                                .set("sessions", std::move(sessions_value))
                                .set("operatorTokens", JsonValue::number(tokens))
                                .set("limits", std::move(limits))
                                .set("accountPosts", account.dump()),
                            core::JsonLayout::Pretty);
  }
};

SignalService::SignalService(ServiceOptions options, const core::Clock& clock,
                             core::RandomSource& random)
    : state_(std::make_unique<State>(std::move(options), clock, random)) {}

// Defined here, where State is complete, as the unique_ptr needs in order to delete it.
SignalService::~SignalService() = default;

// Takes no lock itself; the bound handlers do, so calls reach the routes concurrently.
HttpReply SignalService::handle(const HttpCall& call) { return state_->router.dispatch(call); }

std::optional<std::string> SignalService::endpoint_of(std::string_view method,
                                                      std::string_view target) const {
  return state_->router.pattern_of(method, target);
}

std::string SignalService::dump_state(const SessionDumpAddition& add) const {
  return state_->dump(add);
}

// Routes added through this are not wrapped by bind: they run without the service mutex and
// without the sweep.
Router& SignalService::router() { return state_->router; }

std::vector<AccountPost> SignalService::account_posts() const { return state_->account.posts(); }

// Returns copies, so the result can be used after the lock is released, but it shows the session
// only as it was at this moment.
std::optional<SignalService::SessionView> SignalService::session_view(
    const std::string& session_id) const {
  // Listeners may call this because they run after the lock was released; a bound handler may not,
  // as it already holds it.
  std::lock_guard lock(state_->mutex);
  const auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return std::nullopt;
  const Session& s = it->second;
  SessionView v;
  v.open = state_->session_open(s, state_->clock.unix_ms());
  // The host can be forgotten while its session is still stored; its key is then left unset in the
  // view.
  if (const auto d = state_->devices.find(s.host_display_id); d != state_->devices.end())
    v.host_public_key_hex = d->second.public_key_hex;
  v.viewer_public_hex = s.viewer_public_hex;
  v.host_ticket = s.host_ticket;
  v.viewer_ticket = s.viewer_ticket;
  return v;
}

void SignalService::on_session_closed(SessionClosedListener listener) {
  // Listeners are added and not removed, so whatever one refers to must outlive the service's
  // calls. It runs on the thread of the call that closed the session.
  std::lock_guard lock(state_->mutex);
  state_->closed_listeners.push_back(std::move(listener));
}

std::optional<SessionParty> SignalService::SessionView::party_of(
    std::string_view authorization) const {
  // Works on the copied tickets, so no lock is needed.
  return party_by_ticket(authorization, host_ticket, viewer_ticket);
}

std::optional<SessionParty> party_by_ticket(std::string_view authorization,
                                            std::string_view host_ticket,
                                            std::string_view viewer_ticket) {
  const auto token = bearer_token(authorization);
  // An empty token never names a party, whatever the tickets contain.
  if (!token || token->empty()) return std::nullopt;
  // Both compared, each in constant time.
  const bool host = secrets_equal(*token, host_ticket);
  const bool viewer = secrets_equal(*token, viewer_ticket);
  if (host) return SessionParty::Host;
  if (viewer) return SessionParty::Operator;
  return std::nullopt;
}

// `options` is not changed after construction, so it can be read without the lock.
std::uint64_t SignalService::proof_max_skew_ms() const { return state_->options.proof_max_skew_ms; }

}  // namespace hv::signal_server
