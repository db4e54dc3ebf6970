#pragma once
// Client of the maker's account server: the user's feedback and the statistics of a
// finished session, each one JSON POST with an agent of its own (connect 6 s, read 15 s
// unless the client is given other settings).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "networking/http.hpp"

namespace hv::desktop {

// What a post needs from the account store and the system description.
struct AccountContext {
  std::string server_address;  // used exactly as stored
  std::string computer_name;
  std::string os_description;
};

struct AccountRequest {
  std::string url;
  std::string body;  // compact JSON, keys in ascending byte order
};

struct AccountReply {
  bool ok = false;
  std::optional<std::string> error;
};

core::JsonResult<void> read_json(const core::JsonValue& v, AccountReply& out);

struct AccountFailure {
  enum class Kind { Unreachable, Unreadable, ErrorStatus } kind = Kind::Unreachable;
  long status = 0;  // for ErrorStatus
};

// nullopt when accepted; else the refusal text: the reply's `error`, or
// "İstek kabul edilmedi.".
std::optional<std::string> account_reply_message(const AccountReply& reply);

// SHA-256 hex of device secret, ":peer:" and the peer id.
std::string peer_hash(std::string_view device_secret, std::string_view peer_id);

// The members of a feedback post: kind unchanged, message and email trimmed of
// Unicode white space, the package version and "windows x86_64".
core::JsonValue feedback_members(std::string_view kind, std::string_view message,
                                 std::string_view email, std::string_view app_version);
// The members of a session-statistics post; `peer` null without a peer hash.
core::JsonValue session_stats_members(std::string_view role, std::uint64_t seconds,
                                      const std::optional<std::string>& peer);

inline constexpr std::string_view kGenericFailureText = "İşlem şu an tamamlanamadı.";

// Connect 6 s, read 15 s, the shared TLS configuration.
networking::HttpAgentSettings account_agent_settings();

class AccountClient {
 public:
  // Every post builds a fresh agent from `agent_settings`, so posts share no connection.
  explicit AccountClient(AccountContext context,
                         networking::HttpAgentSettings agent_settings = account_agent_settings());

  // URL "<address>/?r=<path word>" and the body: the common members appVersion "0.1.0",
  // computerName, deviceCode and os (the system description), replaced by any call
  // member of the same name.
  AccountRequest account_request_body(std::string_view path_word, std::string_view device_code,
                                      const core::JsonValue& call_members) const;

  std::expected<AccountReply, AccountFailure> account_post(const AccountRequest& request) const;

  // Builds and sends a feedback post; the error is the text for the front end.
  std::expected<void, std::string> send_feedback_post(std::string_view device_code,
                                                      std::string_view kind,
                                                      std::string_view message,
                                                      std::string_view email,
                                                      std::string_view app_version) const;

 private:
  AccountContext context_;
  networking::HttpAgentSettings agent_settings_;
};

}  // namespace hv::desktop
