#include "desktop/signaling/server_endpoint.hpp"

namespace hv::desktop {

ServerEndpoint::ServerEndpoint(std::string base, networking::HttpAgent agent)
    : base_(std::move(base)), agent_(std::move(agent)) {}

networking::HttpResult ServerEndpoint::get(std::string_view path) const {
  return agent_.get(networking::join_url(base_, path));
}

networking::HttpResult ServerEndpoint::post_json(
    std::string_view path, std::string body,
    std::vector<std::pair<std::string, std::string>> headers) const {
  return agent_.post_json(networking::join_url(base_, path), std::move(body), std::move(headers));
}

}  // namespace hv::desktop
