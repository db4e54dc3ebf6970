#pragma once
// One server's base address and the HTTP agent that reaches it. The clients' calls name
// only their paths, which are joined to the base here.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/http.hpp"

namespace hv::desktop {

class ServerEndpoint {
 public:
  ServerEndpoint(std::string base, networking::HttpAgent agent);

  // As configured; empty when no server is set.
  const std::string& base() const { return base_; }

  networking::HttpResult get(std::string_view path) const;
  // POST of a JSON body, with any extra headers.
  networking::HttpResult post_json(
      std::string_view path, std::string body,
      std::vector<std::pair<std::string, std::string>> headers = {}) const;

 private:
  std::string base_;
  networking::HttpAgent agent_;
};

}  // namespace hv::desktop
