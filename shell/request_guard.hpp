#pragma once
// Who may talk to the loopback bridge: exact Host and Origin checks, and the per-window
// secret tokens that name a window's label. Tokens are capabilities: never log them.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace hv::shell {

// The Host header must name the bridge exactly: "127.0.0.1:<port>".
bool host_allowed(std::string_view host_header, unsigned short port);

// A WebSocket upgrade's Origin must be the bridge's own origin exactly.
bool origin_allowed(std::string_view origin_header, unsigned short port);

// The path of a request target, without query and fragment.
std::string_view target_path(std::string_view target);

// The raw value of a query parameter of a request target; nullopt when absent.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// Thread-safe map from each window's secret token to its label.
class WindowTokens {
 public:
  // A fresh random token for the label; an earlier token of the label stops working.
  std::string issue(std::string_view label);
  // The label whose token this is; compared in constant time per entry.
  std::optional<std::string> label_for(std::string_view token) const;
  // The label's current token, if it has one.
  std::optional<std::string> token_of(std::string_view label) const;
  void revoke(std::string_view label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> by_label_;  // label -> token
};

}  // namespace hv::shell
