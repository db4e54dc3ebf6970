#pragma once
// The signalling server's endpoints and in-memory state, independent of the network:
// one call in, one reply out. `SignalServer` (server.hpp) carries calls over HTTP(S).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "tools/signal-server/account_inbox.hpp"
#include "tools/signal-server/router.hpp"

namespace hv::core {
class JsonValue;
}

namespace hv::signal_server {

struct LoginUser {
  std::string username;
  std::string password;
};

struct ServiceOptions {
  // Operators that may log in; nothing is built in.
  std::vector<LoginUser> users;
  // Refuse connection requests that carry no operator token.
  bool require_operator_login = false;
  // The most a session may be granted (a plan's limits), in the order screen, mouse,
  // keyboard, files, clipboard, chat, admin; the grant is what the host asked for within it.
  std::array<bool, 7> permission_ceiling{true, true, true, true, true, true, true};
  std::uint64_t online_window_ms = 45'000;   // presence or inbox poll keeps a device online
  std::uint64_t request_ttl_ms = 60'000;     // an undecided request expires
  std::uint64_t session_ttl_ms = 3'600'000;  // a session's lifetime
  std::uint64_t operator_token_ttl_ms = 3'600'000;
  std::uint64_t proof_max_skew_ms = 300'000;  // signed proofs older or newer than this are refused
  // Login failures of one user name from one source, and of one source over all names,
  // before each further failure doubles the wait for the next try.
  int login_failure_limit = 5;
  int login_source_failure_limit = 20;
  std::uint64_t login_first_lock_ms = 1'000;
  std::uint64_t login_max_lock_ms = 300'000;
  std::uint64_t login_failure_window_ms = 600'000;  // failures quiet this long are forgotten
  // A caller not logged in: undecided requests at once from one source.
  std::size_t max_pending_per_source = 4;
  // Requests the server holds for one caller (a source not logged in, or one operator),
  // undecided and recently finished alike, so that no caller fills the request table.
  std::size_t max_requests_per_caller = 32;
  // Undecided requests waiting for one device.
  std::size_t max_pending_per_device = 16;
  // Devices first registered from one source; more from it are refused.
  std::size_t max_devices_per_source = 64;
  double lookups_per_second = 10;  // per source
  double lookup_burst = 20;
  std::size_t max_sources = 10'000;  // sources (and user names per source) kept by each limit
  std::size_t max_devices = 10'000;  // when full, the longest-silent offline device gives way
  std::size_t max_requests = 10'000;
  std::uint64_t device_ttl_ms = 3'600'000;  // a device silent this long is forgotten
  std::uint64_t finished_keep_ms = 60'000;  // a decided request or closed session stays
                                            // this long, for the last status polls
};

// The two parties of a session.
enum class SessionParty { Host, Operator };

// The party whose relay ticket an "Authorization: Bearer <ticket>" header carries.
std::optional<SessionParty> party_by_ticket(std::string_view authorization,
                                            std::string_view host_ticket,
                                            std::string_view viewer_ticket);

using SessionClosedListener = std::function<void(const std::string& session_id)>;

class SignalService {
 public:
  SignalService(ServiceOptions options, const core::Clock& clock = core::system_clock(),
                core::RandomSource& random = core::secure_random());
  ~SignalService();
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

  // Safe to call from many threads at once.
  HttpReply handle(const HttpCall& call);

  // The endpoint pattern a call would reach (for per-endpoint test hooks).
  std::optional<std::string> endpoint_of(std::string_view method, std::string_view target) const;

  // What the server adds to one session's entry of the dump (its relay and envelope
  // traffic); called without the service's lock held.
  using SessionDumpAddition =
      std::function<void(const std::string& session_id, core::JsonValue& entry)>;
  // Pretty JSON of the whole state, secrets included (test hook only).
  std::string dump_state(const SessionDumpAddition& add = {}) const;

  // Adds routes; later features (handshake, envelopes, relays) register theirs here.
  Router& router();

  // The feedback and session statistics posted to the account routes (the newest
  // AccountInbox::kMaxKeptPosts), oldest first.
  std::vector<AccountPost> account_posts() const;

  // What the session channel and the relays need to know of a session.
  struct SessionView {
    bool open = false;
    std::string host_public_key_hex;
    std::string viewer_public_hex;  // empty until redeemed
    std::string host_ticket;
    std::string viewer_ticket;
    std::optional<SessionParty> party_of(std::string_view authorization) const;
  };
  std::optional<SessionView> session_view(const std::string& session_id) const;
  std::uint64_t proof_max_skew_ms() const;

  // Called once for each session that ends, is disconnected or runs out, after the call
  // that closed it (never under the service's lock).
  void on_session_closed(SessionClosedListener listener);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hv::signal_server
