#pragma once
// One server's base address and the HTTP agent that reaches it. The clients' calls name
// only their paths, which are joined to the base here.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/http.hpp"

namespace hv::desktop {

// Reply caps of the JSON endpoints, below the agent's own: a record reply is a few KiB;
// an envelope list carries at most 4 MiB of hex texts (the server's page), which their
// JSON framing at most doubles.
inline constexpr std::size_t kRecordReplyCap = 256 * 1024;
inline constexpr std::size_t kEnvelopeListReplyCap = 8 * 1024 * 1024;

class ServerEndpoint {
 public:
  ServerEndpoint(std::string base, networking::HttpAgent agent);

  // As configured; empty when no server is set.
  const std::string& base() const { return base_; }

  // GET, with any extra headers.
  networking::HttpResult get(std::string_view path, std::size_t max_reply_bytes = kRecordReplyCap,
                             std::vector<std::pair<std::string, std::string>> headers = {}) const;
  // POST of a JSON body, with any extra headers; the reply is capped at kRecordReplyCap.
  networking::HttpResult post_json(
      std::string_view path, std::string body,
      std::vector<std::pair<std::string, std::string>> headers = {}) const;

 private:
  std::string base_;
  networking::HttpAgent agent_;
};

}  // namespace hv::desktop
