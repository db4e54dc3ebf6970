/*
 * Turns a path into a full request to one server and sends it through the stored agent. The
 * agent's result goes back unchanged, so judging statuses, logging failures and resending are left
 * to the callers.
 */
#include "desktop/signaling/server_endpoint.hpp"

namespace hv::desktop {

ServerEndpoint::ServerEndpoint(std::string base, networking::HttpAgent agent)
    : base_(std::move(base)), agent_(std::move(agent)) {}

networking::HttpResult ServerEndpoint::get(
    std::string_view path, std::size_t max_reply_bytes,
    std::vector<std::pair<std::string, std::string>> headers) const {
  networking::HttpRequest request;
  request.url = networking::join_url(base_, path);
  request.headers = std::move(headers);
  request.max_body_bytes = max_reply_bytes;
  return agent_.send(request);
}

networking::HttpResult ServerEndpoint::post_json(
    std::string_view path, std::string body,
    std::vector<std::pair<std::string, std::string>> headers) const {
  networking::HttpRequest request = networking::json_post_request(
      networking::join_url(base_, path), std::move(body), std::move(headers));
  // Fixed for every POST, while `get` lets its caller choose the cap.
  request.max_body_bytes = kRecordReplyCap;
  return agent_.send(request);
}

}  // namespace hv::desktop
